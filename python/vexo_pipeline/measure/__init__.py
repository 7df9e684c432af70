"""`vexo measure`: a study's behaviour per pig and per second, as tables and pictures."""
