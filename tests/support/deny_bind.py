#!/usr/bin/env python3
"""Runs a command in which every bind() of an IP socket fails with EACCES.

    deny_bind.py PROGRAM [ARG...]

A seccomp filter, inherited by the program and everything it starts, answers the
bind system call for an IPv4 or IPv6 address with EACCES ("permission denied", as
a firewall or a security product would) and lets every other call through. The whole-program tests use it
to start the program where its local control server cannot open its listener.
Under Wine the sockets of every process are bound by the wineserver, so there the
wineserver itself must run under this filter.
"""
import ctypes
import os
import platform
import struct
import sys

# bind's number and the audit architecture, per machine.
MACHINES = {
    "x86_64": (49, 0xC000003E),
    "aarch64": (200, 0xC00000B7),
}

PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000
EACCES = 13

# The third argument of bind, the address length, tells IP sockets (the sizes of
# sockaddr_in and sockaddr_in6) from Unix sockets, which stay allowed: Wine's
# processes and its server talk over one. Its low 32 bits (little-endian) in
# struct seccomp_data: nr, arch, instruction_pointer, then args[6] from offset 16.
ADDRLEN_LOW = 16 + 2 * 8
SOCKADDR_IN = 16
SOCKADDR_IN6 = 28

BPF_LD_W_ABS = 0x20
BPF_JEQ_K = 0x15
BPF_RET_K = 0x06


def instruction(code, jt, jf, k):
    return struct.pack("HBBI", code, jt, jf, k)


def main():
    if len(sys.argv) < 2:
        sys.exit("usage: deny_bind.py PROGRAM [ARG...]")
    machine = platform.machine()
    if machine not in MACHINES:
        sys.exit("deny_bind.py: no seccomp numbers for " + machine)
    bind_nr, audit_arch = MACHINES[machine]
    program = b"".join([
        instruction(BPF_LD_W_ABS, 0, 0, 4),               # the call's architecture
        instruction(BPF_JEQ_K, 1, 0, audit_arch),
        instruction(BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW),  # another ABI: not ours to judge
        instruction(BPF_LD_W_ABS, 0, 0, 0),               # the call's number
        instruction(BPF_JEQ_K, 0, 3, bind_nr),
        instruction(BPF_LD_W_ABS, 0, 0, ADDRLEN_LOW),     # bind's address length
        instruction(BPF_JEQ_K, 2, 0, SOCKADDR_IN),
        instruction(BPF_JEQ_K, 1, 0, SOCKADDR_IN6),
        instruction(BPF_RET_K, 0, 0, SECCOMP_RET_ALLOW),  # a local (Unix) socket
        instruction(BPF_RET_K, 0, 0, SECCOMP_RET_ERRNO | EACCES),
    ])
    filters = ctypes.create_string_buffer(program, len(program))

    class SockFprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    fprog = SockFprog(len(program) // 8, ctypes.addressof(filters))
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
        sys.exit("deny_bind.py: PR_SET_NO_NEW_PRIVS: " + os.strerror(ctypes.get_errno()))
    if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.addressof(fprog), 0, 0) != 0:
        sys.exit("deny_bind.py: PR_SET_SECCOMP: " + os.strerror(ctypes.get_errno()))
    os.execvp(sys.argv[1], sys.argv[1:])


if __name__ == "__main__":
    main()
