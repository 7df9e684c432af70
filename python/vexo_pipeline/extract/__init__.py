"""`vexo extract`: a study's recordings cut into cropped frames, one folder per time window."""
