-- Conversations get an id of their own and may exist before an agent
-- session is bound to them.
CREATE TABLE conversations_new (
    id TEXT NOT NULL PRIMARY KEY,
    workspace_path TEXT NOT NULL,
    agent_server TEXT NOT NULL,
    session_id TEXT,
    cwd TEXT NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT '',
    active INTEGER NOT NULL DEFAULT 1,
    archived INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    touched_at TEXT NOT NULL
);

-- Existing rows get the id "session:<agent server>:<session id>". The old
-- key included the workspace, so one session may appear in several
-- workspaces: the oldest row keeps the plain id, every later one gets
-- "#2", "#3"... appended, and no row is lost.
INSERT INTO conversations_new (
    id, workspace_path, agent_server, session_id, cwd, title, updated_at,
    active, archived, created_at, touched_at
)
SELECT
    CASE WHEN n = 1 THEN base ELSE base || '#' || n END,
    workspace_path, agent_server, session_id, cwd, title, updated_at,
    active, archived, created_at, touched_at
FROM (
    SELECT
        'session:' || agent_server || ':' || session_id AS base,
        ROW_NUMBER() OVER (
            PARTITION BY 'session:' || agent_server || ':' || session_id
            ORDER BY rowid
        ) AS n,
        *
    FROM conversations
);

DROP TABLE conversations;

ALTER TABLE conversations_new RENAME TO conversations;

CREATE INDEX conversations_workspace_active_idx
    ON conversations (workspace_path, active, archived, touched_at);

CREATE UNIQUE INDEX conversations_workspace_session_idx
    ON conversations (workspace_path, agent_server, session_id)
    WHERE session_id IS NOT NULL;
