// Placeholder until the repository lands.
