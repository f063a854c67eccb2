DROP TABLE IF EXISTS acp_config_cache;
