DROP INDEX IF EXISTS conversations_workspace_active_idx;
DROP TABLE IF EXISTS conversations;
DROP TABLE IF EXISTS projects;
