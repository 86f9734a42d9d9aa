// Placeholder until the records land.
