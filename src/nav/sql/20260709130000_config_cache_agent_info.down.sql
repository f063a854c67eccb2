ALTER TABLE acp_config_cache DROP COLUMN agent_info_json;
