ALTER TABLE acp_config_cache DROP COLUMN prompt_capabilities_json;
