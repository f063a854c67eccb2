ALTER TABLE projects DROP COLUMN display_order;
