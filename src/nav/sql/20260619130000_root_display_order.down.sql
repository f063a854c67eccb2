UPDATE projects SET display_order = 0 WHERE is_worktree = 0;
