"""Ground truth made in CVAT from a tracked study, and the tracking scored against it: `vexo export` and
`vexo evaluate`."""
