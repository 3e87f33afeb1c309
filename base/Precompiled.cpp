// Hosts the precompiled headers that the libraries reuse.
