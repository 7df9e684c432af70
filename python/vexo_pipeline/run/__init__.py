"""`vexo run` and `vexo unpack`: extraction and tracking in one pass into one archive per recording, and back out."""
