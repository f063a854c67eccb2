-- Worktrees of one parent are numbered newest first (ties: smaller path
-- first); worktrees without a parent form one group.
UPDATE projects
SET display_order = (
    SELECT COUNT(*)
    FROM projects AS other
    WHERE other.is_worktree != 0
      AND other.path != projects.path
      AND other.parent_path IS projects.parent_path
      AND (
          other.created_at > projects.created_at
          OR (other.created_at = projects.created_at AND other.path < projects.path)
      )
)
WHERE is_worktree != 0;
