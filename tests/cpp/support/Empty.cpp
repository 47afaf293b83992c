// Keeps the engine library non-empty while the engine has no sources of its own.
