// Part of the direction check's fixture: configured, never built.
