#pragma once

// The camera extension's program, vantorelle-camera: it publishes the virtual camera on the camera bus and serves it
// until it is asked to stop, its socket file goes (the user logged out, a test's folder was removed), or it gets
// SIGTERM, SIGINT or SIGHUP, or until it has had neither a video device nor a program connected for a while (10 s, or
// `--idle-seconds S`). Only one runs per user: a second one finds the first answering and exits 0 at once.
//
// Exit status: 0 after an orderly end (or when another one already serves); 1 after a fatal stop, whose line goes
// to stderr and to the system log.

namespace vantorelle::camera {

int extensionMain(int argc, char** argv);

}  // namespace vantorelle::camera
