# Runs are added here as each transport works end to end.
