ALTER TABLE conversations DROP COLUMN nickname;
ALTER TABLE projects DROP COLUMN nickname;
