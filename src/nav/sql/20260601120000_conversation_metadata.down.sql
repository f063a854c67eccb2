ALTER TABLE conversations DROP COLUMN metadata_json;
