// Placeholder until the prompts land.
