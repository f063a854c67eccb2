ALTER TABLE acp_config_cache ADD COLUMN agent_info_json TEXT NOT NULL DEFAULT 'null';

-- The next session creation fills the cache again, with the new column.
DELETE FROM acp_config_cache;
