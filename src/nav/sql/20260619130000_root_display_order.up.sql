-- Root projects keep the alphabetical order they were shown in (name
-- ignoring case, then path).
UPDATE projects
SET display_order = (
    SELECT COUNT(*)
    FROM projects AS other
    WHERE other.is_worktree = 0
      AND other.path != projects.path
      AND (
          other.name < projects.name COLLATE NOCASE
          OR (other.name = projects.name COLLATE NOCASE AND other.path < projects.path)
      )
)
WHERE is_worktree = 0;
