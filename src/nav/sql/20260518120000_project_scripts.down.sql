ALTER TABLE projects DROP COLUMN teardown_script;
ALTER TABLE projects DROP COLUMN setup_script;
