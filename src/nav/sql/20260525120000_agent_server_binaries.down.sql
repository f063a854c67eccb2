ALTER TABLE agent_servers DROP COLUMN binary_json;
