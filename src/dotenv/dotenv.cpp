// Placeholder until dotenv files land.
