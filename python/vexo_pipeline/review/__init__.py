"""`vexo review`: static pages per window, per chain and for the study, to check the tracking."""
