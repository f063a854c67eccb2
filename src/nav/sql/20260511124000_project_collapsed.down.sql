ALTER TABLE projects DROP COLUMN collapsed;
