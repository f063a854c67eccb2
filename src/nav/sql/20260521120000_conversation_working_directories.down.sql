ALTER TABLE conversations DROP COLUMN working_directories_json;
