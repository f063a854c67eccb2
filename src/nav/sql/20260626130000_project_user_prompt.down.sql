ALTER TABLE projects DROP COLUMN user_prompt;
