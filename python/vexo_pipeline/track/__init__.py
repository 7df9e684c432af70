"""`vexo track`: every extracted window seeded, propagated, cleaned and written as frame annotation files."""
