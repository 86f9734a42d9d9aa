// Placeholder until the project layout lands.
