// Placeholder until the flag parser lands.
