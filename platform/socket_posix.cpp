// socket_posix.cpp
// Socket portability for POSIX systems. (Placeholder.)
