// The one source of the targets that build the modules' shared precompiled headers.
