// AcceptEx and GetAcceptExSockaddrs for Asio, taken from Winsock at run time instead
// of being imported from mswsock.dll.
//
// Asio's Windows socket service calls these two functions by name. The import
// library that would satisfy those calls (-lmswsock) makes the executable import
// mswsock.dll, which is not among the DLLs Windows always takes from the system
// folder (the KnownDLLs): the loader resolves imports before the program's first
// instruction, so an mswsock.dll planted beside the program would be loaded in place
// of the real one, whatever the program restricts afterwards. Winsock hands out both
// functions through WSAIoctl(SIO_GET_EXTENSION_FUNCTION_POINTER), which is the way
// Microsoft documents for getting them; that needs only ws2_32.dll, a KnownDLL.
// Defining the two names here satisfies Asio's calls, so nothing imports mswsock.dll
// (Winsock's own provider still loads it, by its full system path).

#include <winsock2.h>
#include <mswsock.h>

#include <atomic>

namespace {

std::atomic<LPFN_ACCEPTEX> gAcceptEx{nullptr};
std::atomic<LPFN_GETACCEPTEXSOCKADDRS> gGetAcceptExSockaddrs{nullptr};

template <typename Fn>
Fn extensionFunction(SOCKET socket, GUID id) {
    Fn fn = nullptr;
    DWORD bytes = 0;
    if (WSAIoctl(socket, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &bytes, nullptr,
                 nullptr) != 0)
        return nullptr;
    return fn;
}

// Both functions, asked of the provider of `socket` (the TCP provider: the same
// functions for every TCP socket, so they are asked for once). GetAcceptExSockaddrs
// is stored first: it is only ever called on the result of an AcceptEx.
LPFN_ACCEPTEX acceptExFor(SOCKET socket) {
    if (const LPFN_ACCEPTEX known = gAcceptEx.load(std::memory_order_acquire)) return known;
    const auto sockaddrs = extensionFunction<LPFN_GETACCEPTEXSOCKADDRS>(socket, WSAID_GETACCEPTEXSOCKADDRS);
    const auto accept = extensionFunction<LPFN_ACCEPTEX>(socket, WSAID_ACCEPTEX);
    if (!sockaddrs || !accept) return nullptr;
    gGetAcceptExSockaddrs.store(sockaddrs, std::memory_order_release);
    gAcceptEx.store(accept, std::memory_order_release);
    return accept;
}

}  // namespace

extern "C" {

BOOL WINAPI AcceptEx(SOCKET listenSocket, SOCKET acceptSocket, PVOID outputBuffer, DWORD receiveDataLength,
                     DWORD localAddressLength, DWORD remoteAddressLength, LPDWORD bytesReceived,
                     LPOVERLAPPED overlapped) {
    const LPFN_ACCEPTEX accept = acceptExFor(listenSocket);
    // WSAIoctl has set the error that the caller reads with WSAGetLastError.
    if (!accept) return FALSE;
    return accept(listenSocket, acceptSocket, outputBuffer, receiveDataLength, localAddressLength,
                  remoteAddressLength, bytesReceived, overlapped);
}

VOID WINAPI GetAcceptExSockaddrs(PVOID outputBuffer, DWORD receiveDataLength, DWORD localAddressLength,
                                 DWORD remoteAddressLength, sockaddr** localAddress, LPINT localLength,
                                 sockaddr** remoteAddress, LPINT remoteLength) {
    const LPFN_GETACCEPTEXSOCKADDRS get = gGetAcceptExSockaddrs.load(std::memory_order_acquire);
    if (!get) {
        // Unreachable after a completed AcceptEx; answer "no addresses" rather than crash.
        *localAddress = nullptr;
        *localLength = 0;
        *remoteAddress = nullptr;
        *remoteLength = 0;
        return;
    }
    get(outputBuffer, receiveDataLength, localAddressLength, remoteAddressLength, localAddress, localLength,
        remoteAddress, remoteLength);
}

}  // extern "C"
