// The server end of the machine's control socket (machine_control.h): one
// thread of the process that runs the virtual NVMe controller driver serves
// the disks of its virtual drives to other processes of the machine.

#ifndef TOLVA_SIM_VNVME_CONTROL_SOCKET_H_
#define TOLVA_SIM_VNVME_CONTROL_SOCKET_H_

namespace vnvme {

// Starts listening in the current machine's folder (once; a second call
// while it runs does nothing). Failure to listen leaves the driver working
// without the socket.
void StartControlSocket();
// Stops the thread and removes the socket.
void StopControlSocket();

}  // namespace vnvme

#endif  // TOLVA_SIM_VNVME_CONTROL_SOCKET_H_
