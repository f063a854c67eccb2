DROP INDEX IF EXISTS conversation_legs_committed_source_idx;
DROP INDEX IF EXISTS conversation_legs_conversation_idx;
DROP TABLE IF EXISTS conversation_legs;
