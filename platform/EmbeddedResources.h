// EmbeddedResources.h
// Pictures built into the program file, looked up by resource name.
#pragma once
#include <cstddef>

// Any thread. Returns the bytes of the named resource (a PNG file) and stores their count in
// *size, or returns null (and 0) when the program holds no resource of that name.
const unsigned char* FindEmbeddedResource(const char* name, size_t* size);
