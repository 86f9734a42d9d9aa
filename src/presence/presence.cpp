// Placeholder until the presence check lands.
