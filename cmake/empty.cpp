// An area with no sources yet still yields a library.
