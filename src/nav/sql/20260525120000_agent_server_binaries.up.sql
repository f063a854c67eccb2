ALTER TABLE agent_servers ADD COLUMN binary_json TEXT NOT NULL DEFAULT '{}';
