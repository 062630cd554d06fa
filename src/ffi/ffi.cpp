// Placeholder until the boundary lands.
