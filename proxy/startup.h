// What both daemons do the same way while they start: test for the channel
// driver, drop the descriptors their starter left open, and make sure the
// directory of their agent sockets exists.
#pragma once

// The node whose existence shows that the channel driver is loaded.
constexpr const char *KZO_DRIVER_NODE = "/vmfs/devices/vrkzo-d0ccb0";
// The directory of both daemons' agent sockets.
constexpr const char *AGENT_SOCKET_DIR = "/opt/qeld/sockets/agentx";

// 1 when the driver node exists (symbolic links followed), else 0.
int startup_driver_present();

// Closes every descriptor from the table size minus one down to 3;
// standard input, output and error stay open.
void startup_close_inherited();

// Makes sure AGENT_SOCKET_DIR exists: when nothing is there it is created
// with mode 0700; when a dangling symbolic link is there, the directory
// the link names is created instead. Only the last path component is ever
// created, and what mkdir() says is left to the bind that follows.
void startup_make_socket_dir();
