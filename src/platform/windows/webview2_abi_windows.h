/*
 * Gives C++ code what it needs to call the WebView2 runtime and be called back by it, with plain
 * structs instead of C++ classes. An object is seen as a struct holding a table pointer: a call
 * goes through lpVtbl to a slot and passes the object again as the first argument. Creation runs
 * in a chain: an entry point takes a handler whose Invoke receives the environment, the
 * environment makes a controller the same way, the controller hands out the web view, and the web
 * view its settings. The extended interfaces are reached by QueryInterface with the IIDs below.
 * Nothing here holds state or runs by itself.
 */
#pragma once
// Our own declarations of the few WebView2 COM interfaces the window host uses. There
// is no SDK header in this build: each interface is a pointer to a table of function
// pointers (the COM binary layout), declared slot by slot up to the last slot the host
// calls, and every slot's byte offset is checked below at compile time against the
// published slot numbers (x64: offset = slot x 8; slot 0 is QueryInterface). An
// interface derives directly from IUnknown, except ICoreWebView2Controller2,
// ICoreWebView2Settings3, ICoreWebView2Settings5 and ICoreWebView2_3, whose tables
// begin with every slot of the interface they extend.

#include <windows.h>
#include <objidl.h>
#include <unknwn.h>

#include <cstddef>

namespace orlo::win::wv2 {

// Names one event registration: an add_ slot writes it through a pointer, and the matching remove_
// slot takes it back by value. Keep it for as long as the handler may have to be removed.
struct EventRegistrationToken {
    INT64 value;
};

// COREWEBVIEW2_MOVE_FOCUS_REASON (4 bytes).
enum MoveFocusReason : INT32 { kMoveFocusProgrammatic = 0, kMoveFocusNext = 1, kMoveFocusPrevious = 2 };

// COREWEBVIEW2_PROCESS_FAILED_KIND (4 bytes). Runtimes add kinds over time: a handler
// must take values it does not know.
enum ProcessFailedKind : INT32 {
    // The numbers are part of the binary contract, as the runtime writes them into the caller's
    // variable. The fixed INT32 base makes each 32-bit value legal to hold, so a kind such as 10,
    // which has no name here, is still well defined; a switch over the kinds needs a default
    // branch.
    kBrowserProcessExited = 0,
    kRenderProcessExited = 1,
    kRenderProcessUnresponsive = 2,
    kFrameRenderProcessExited = 3,
    kUtilityProcessExited = 4,
    kSandboxHelperProcessExited = 5,
    kGpuProcessExited = 6,
    kPpapiPluginProcessExited = 7,
    kPpapiBrokerProcessExited = 8,
    kUnknownProcessExited = 9,
};

// COREWEBVIEW2_COLOR: four bytes in the order A, R, G, B. By value it travels in a
// register (x64), so a parameter of this type declared by value is right.
struct Color {
    // The order in memory is what counts. On little-endian x64, A=0xFF, R=0x10, G=0x20, B=0x30
    // reads as the number 0x302010FF, while the COLORREF of the same colour is 0x00302010, so the
    // two can't be cast into each other.
    BYTE A;
    BYTE R;
    BYTE G;
    BYTE B;
};

// The tables refer to one another in circles: the environment's table names the controller
// handler, and that handler's table names the controller. Pointers to incomplete types are enough
// for the signatures, so these names come first and the order of the definitions below is free.
struct ICoreWebView2Environment;
struct ICoreWebView2Controller;
struct ICoreWebView2;
struct ICoreWebView2Settings;
struct ICoreWebView2Controller2;
struct ICoreWebView2Settings3;
struct ICoreWebView2Settings5;
struct ICoreWebView2ProcessFailedEventArgs;
struct ICoreWebView2_3;
struct TrySuspendCompletedHandler;  // ICoreWebView2TrySuspendCompletedHandler
struct EnvironmentCompletedHandler;  // ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler
struct ControllerCompletedHandler;   // ICoreWebView2CreateCoreWebView2ControllerCompletedHandler
struct ProcessFailedEventHandler;    // ICoreWebView2ProcessFailedEventHandler

// An event handler interface the host never implements or registers.
using OpaqueHandler = IUnknown;

// IIDs.
inline constexpr GUID kIID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// An IID stands for one frozen table layout. The checks at the end of this header compare offsets
// and can't tell whether an IID belongs to its table, so the two have to be kept in step by hand:
// a pointer obtained with one IID and used through another's table would call the wrong slots.
inline constexpr GUID kIID_ICoreWebView2Environment = {
    0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
// The handler IIDs are for the host's own QueryInterface. By the COM rules a handler answers its
// own IID and IUnknown with a pointer to itself, after an AddRef, and anything else with
// E_NOINTERFACE and a null pointer.
inline constexpr GUID kIID_EnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr GUID kIID_ControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
// These two name the controller and web view in their base form, which the creation chain already
// hands over as typed pointers, without a QueryInterface.
inline constexpr GUID kIID_ICoreWebView2Controller = {
    0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
inline constexpr GUID kIID_ICoreWebView2 = {
    0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
inline constexpr GUID kIID_ICoreWebView2Settings = {
    0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
// Asked of an existing controller. An older runtime answers with E_NOINTERFACE, so the caller
// needs a path without the interface. A successful answer carries a reference of its own, to be
// released separately from the controller's.
inline constexpr GUID kIID_ICoreWebView2Controller2 = {
    0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
inline constexpr GUID kIID_ICoreWebView2Settings3 = {
    0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};
inline constexpr GUID kIID_ICoreWebView2Settings5 = {
    0x183e7052, 0x1d03, 0x43a0, {0xab, 0x99, 0x98, 0xe0, 0x43, 0xb6, 0x6b, 0x39}};
inline constexpr GUID kIID_ProcessFailedEventHandler = {
    0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
inline constexpr GUID kIID_ICoreWebView2ProcessFailedEventArgs = {
    0x8155a9a4, 0x1474, 0x4a86, {0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca}};
// Asked of the web view, not of the controller; the pointer it yields is used through
// WebView2_3Vtbl.
inline constexpr GUID kIID_ICoreWebView2_3 = {
    0xa0d6df20, 0x3b92, 0x416d, {0xaa, 0x0c, 0x43, 0x7a, 0x9c, 0x72, 0x78, 0x57}};
inline constexpr GUID kIID_TrySuspendCompletedHandler = {
    0x00f206a7, 0x9d17, 0x4605, {0x91, 0xf6, 0x4e, 0x8e, 0x4d, 0xe1, 0x92, 0xe3}};

// The three slots that open a COM table, with the object's own type as Self, so that a call needs
// no cast. The last line has no semicolon: the place of use supplies it. It has to be the first
// thing in each table, or the slots after it shift.
#define ORLO_WV2_IUNKNOWN_SLOTS(Self)                                                  \
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(Self * self, REFIID riid, void** object); \
    ULONG(STDMETHODCALLTYPE* AddRef)(Self * self);                                      \
    ULONG(STDMETHODCALLTYPE* Release)(Self * self)

// --- ICoreWebView2Environment ------------------------------------------------------------
struct EnvironmentVtbl {
    ORLO_WV2_IUNKNOWN_SLOTS(ICoreWebView2Environment);
    // Works asynchronously: the returned HRESULT tells whether the creation was started, and the
    // controller itself comes later through the handler's Invoke. The runtime delivers that call
    // on the creating thread, which therefore has to keep pumping messages.
    HRESULT(STDMETHODCALLTYPE* CreateCoreWebView2Controller)(ICoreWebView2Environment*, HWND parentWindow,
                                                             ControllerCompletedHandler* handler);
    // The response is a void** because its interface has no declaration here. The slot still has
    // to be present, as leaving it out would move get_BrowserVersionString from slot 5 to slot 4.
    HRESULT(STDMETHODCALLTYPE* CreateWebResourceResponse)(ICoreWebView2Environment*, IStream* content,
                                                          int statusCode, LPCWSTR reasonPhrase, LPCWSTR headers,
                                                          void** response);
    // The string is allocated by the runtime and belongs to the caller, who frees it with
    // CoTaskMemFree. The same holds for the other getters with an LPWSTR* parameter, get_Source
    // and get_UserAgent.
    HRESULT(STDMETHODCALLTYPE* get_BrowserVersionString)(ICoreWebView2Environment*, LPWSTR* versionInfo);
    HRESULT(STDMETHODCALLTYPE* add_NewBrowserVersionAvailable)(ICoreWebView2Environment*, OpaqueHandler* handler,
                                                               EventRegistrationToken* token);
    HRESULT(STDMETHODCALLTYPE* remove_NewBrowserVersionAvailable)(ICoreWebView2Environment*,
                                                                  EventRegistrationToken token);
};
// A view of an object that the runtime made and owns. What lies behind the table pointer is not
// described, so such an object is handled by pointer and never created or copied by value; its
// life is ruled by AddRef and Release.
struct ICoreWebView2Environment {
    const EnvironmentVtbl* lpVtbl;
};

// --- The two completion handlers (implemented by the host) -------------------------------
struct EnvironmentCompletedHandlerVtbl {
    ORLO_WV2_IUNKNOWN_SLOTS(EnvironmentCompletedHandler);
    // Look at errorCode before using the environment, which is null after a failure. The pointer
    // is lent for the duration of the call: a host that wants to keep it calls AddRef, since the
    // runtime drops its own reference afterwards.
    HRESULT(STDMETHODCALLTYPE* Invoke)(EnvironmentCompletedHandler*, HRESULT errorCode,
                                       ICoreWebView2Environment* createdEnvironment);
};
struct EnvironmentCompletedHandler {
    // Here the host supplies the table. In its own handler object this pointer has to sit at
    // offset 0, because the runtime reads the first eight bytes of whatever address it was given
    // as the address of the table.
    const EnvironmentCompletedHandlerVtbl* lpVtbl;
};

// The same four slots as the environment handler, but a type of its own: the compiler then rejects
// a handler passed to the wrong creation call, although both have the same layout.
struct ControllerCompletedHandlerVtbl {
    ORLO_WV2_IUNKNOWN_SLOTS(ControllerCompletedHandler);
    // The same rule of ownership as for the environment: the controller is lent for this call and
    // needs an AddRef to outlive it.
    HRESULT(STDMETHODCALLTYPE* Invoke)(ControllerCompletedHandler*, HRESULT errorCode,
                                       ICoreWebView2Controller* createdController);
};
struct ControllerCompletedHandler {
    const ControllerCompletedHandlerVtbl* lpVtbl;
};

// --- ICoreWebView2Controller and ICoreWebView2Controller2 ----------------------------------
// put_Bounds takes a 16-byte RECT by value: the x64 convention passes a pointer to a
// caller-made copy, which is what GCC emits for this declaration.
#define ORLO_WV2_CONTROLLER_SLOTS(Self)                                                                       \
    HRESULT(STDMETHODCALLTYPE* get_IsVisible)(Self*, BOOL* isVisible);                                      \
    HRESULT(STDMETHODCALLTYPE* put_IsVisible)(Self*, BOOL isVisible);                                       \
    HRESULT(STDMETHODCALLTYPE* get_Bounds)(Self*, RECT* bounds);                                            \
    HRESULT(STDMETHODCALLTYPE* put_Bounds)(Self*, RECT bounds);                                             \
    HRESULT(STDMETHODCALLTYPE* get_ZoomFactor)(Self*, double* zoomFactor);                                  \
    HRESULT(STDMETHODCALLTYPE* put_ZoomFactor)(Self*, double zoomFactor);                                   \
    HRESULT(STDMETHODCALLTYPE* add_ZoomFactorChanged)(Self*, OpaqueHandler*, EventRegistrationToken*);      \
    HRESULT(STDMETHODCALLTYPE* remove_ZoomFactorChanged)(Self*, EventRegistrationToken);                    \
    HRESULT(STDMETHODCALLTYPE* SetBoundsAndZoomFactor)(Self*, RECT bounds, double zoomFactor);              \
    HRESULT(STDMETHODCALLTYPE* MoveFocus)(Self*, MoveFocusReason reason);                                   \
    HRESULT(STDMETHODCALLTYPE* add_MoveFocusRequested)(Self*, OpaqueHandler*, EventRegistrationToken*);     \
    HRESULT(STDMETHODCALLTYPE* remove_MoveFocusRequested)(Self*, EventRegistrationToken);                   \
    HRESULT(STDMETHODCALLTYPE* add_GotFocus)(Self*, OpaqueHandler*, EventRegistrationToken*);               \
    HRESULT(STDMETHODCALLTYPE* remove_GotFocus)(Self*, EventRegistrationToken);                             \
    HRESULT(STDMETHODCALLTYPE* add_LostFocus)(Self*, OpaqueHandler*, EventRegistrationToken*);              \
    HRESULT(STDMETHODCALLTYPE* remove_LostFocus)(Self*, EventRegistrationToken);                            \
    HRESULT(STDMETHODCALLTYPE* add_AcceleratorKeyPressed)(Self*, OpaqueHandler*, EventRegistrationToken*);  \
    HRESULT(STDMETHODCALLTYPE* remove_AcceleratorKeyPressed)(Self*, EventRegistrationToken);                \
    HRESULT(STDMETHODCALLTYPE* get_ParentWindow)(Self*, HWND* parentWindow);                                \
    HRESULT(STDMETHODCALLTYPE* put_ParentWindow)(Self*, HWND parentWindow);                                 \
    HRESULT(STDMETHODCALLTYPE* NotifyParentWindowPositionChanged)(Self*);                                   \
    HRESULT(STDMETHODCALLTYPE* Close)(Self*);                                                               \
    HRESULT(STDMETHODCALLTYPE* get_CoreWebView2)(Self*, ICoreWebView2** coreWebView2)

struct ControllerVtbl {
    ORLO_WV2_IUNKNOWN_SLOTS(ICoreWebView2Controller);
    // The macro adds 23 slots to the 3 of IUnknown, so the table ends after slot 25. That last
    // one, get_CoreWebView2, hands out the web view with a reference the caller has to release.
    // Close shuts the browser side down; releasing the controller is still needed after it.
    ORLO_WV2_CONTROLLER_SLOTS(ICoreWebView2Controller);
};
struct ICoreWebView2Controller {
    const ControllerVtbl* lpVtbl;
};

// QueryInterface on the controller; runtimes before 1.0.774 have no such interface.
struct Controller2Vtbl {
    ORLO_WV2_IUNKNOWN_SLOTS(ICoreWebView2Controller2);
    // Written with the same macro as ControllerVtbl, so both tables change together. The base
    // slots can thus be called through either pointer, as both lead to the same underlying object.
    ORLO_WV2_CONTROLLER_SLOTS(ICoreWebView2Controller2);
    // First slot of this interface's own: 26, right behind the 26 slots (0 to 25) it takes over.
    HRESULT(STDMETHODCALLTYPE* get_DefaultBackgroundColor)(ICoreWebView2Controller2*, Color* color);
    HRESULT(STDMETHODCALLTYPE* put_DefaultBackgroundColor)(ICoreWebView2Controller2*, Color color);
};
struct ICoreWebView2Controller2 {
    const Controller2Vtbl* lpVtbl;
};
#undef ORLO_WV2_CONTROLLER_SLOTS

// --- ICoreWebView2 (up to Reload) -------------------------------------------------------
// The events the host does not subscribe to keep their slots as plain add_/remove_
// pairs over an opaque handler.
#define ORLO_WV2_EVENT_SLOTS(Self, name)                                                              \
    HRESULT(STDMETHODCALLTYPE* add_##name)(Self*, OpaqueHandler* handler, EventRegistrationToken* token); \
    HRESULT(STDMETHODCALLTYPE* remove_##name)(Self*, EventRegistrationToken token)

struct WebView2Vtbl {
    ORLO_WV2_IUNKNOWN_SLOTS(ICoreWebView2);
    // Returns the settings object with a reference for the caller. The wider settings interfaces
    // are then asked for with QueryInterface on this pointer.
    HRESULT(STDMETHODCALLTYPE* get_Settings)(ICoreWebView2*, ICoreWebView2Settings** settings);
    HRESULT(STDMETHODCALLTYPE* get_Source)(ICoreWebView2*, LPWSTR* uri);
    // Success means that the navigation was accepted, not that the page has loaded; loading goes
    // on after the call returns.
    HRESULT(STDMETHODCALLTYPE* Navigate)(ICoreWebView2*, LPCWSTR uri);
    HRESULT(STDMETHODCALLTYPE* NavigateToString)(ICoreWebView2*, LPCWSTR htmlContent);
    // Each of these lines makes two slots, add_ and then remove_, so the nine lines fill slots 7
    // to 24. Their order is the order of the binary table: swapping two lines would compile as
    // code but register handlers for the wrong event.
    ORLO_WV2_EVENT_SLOTS(ICoreWebView2, NavigationStarting);
    ORLO_WV2_EVENT_SLOTS(ICoreWebView2, ContentLoading);
    ORLO_WV2_EVENT_SLOTS(ICoreWebView2, SourceChanged);
    ORLO_WV2_EVENT_SLOTS(ICoreWebView2, HistoryChanged);
    ORLO_WV2_EVENT_SLOTS(ICoreWebView2, NavigationCompleted);
    ORLO_WV2_EVENT_SLOTS(ICoreWebView2, FrameNavigationStarting);
    ORLO_WV2_EVENT_SLOTS(ICoreWebView2, FrameNavigationCompleted);
    ORLO_WV2_EVENT_SLOTS(ICoreWebView2, ScriptDialogOpening);
    ORLO_WV2_EVENT_SLOTS(ICoreWebView2, PermissionRequested);
    // Spelled out instead of using the macro because the handler has a real type here. This is the
    // event the host can subscribe to, and the typed parameter keeps an unrelated IUnknown from
    // being passed.
    HRESULT(STDMETHODCALLTYPE* add_ProcessFailed)(ICoreWebView2*, ProcessFailedEventHandler* handler,
                                                  EventRegistrationToken* token);
    HRESULT(STDMETHODCALLTYPE* remove_ProcessFailed)(ICoreWebView2*, EventRegistrationToken token);
    // These four hold places without a signature. A void* is as wide as a function pointer on x64,
    // so Reload still lands on slot 31, and a call through one of them by accident does not
    // compile. Give a slot its full signature before using it.
    void* AddScriptToExecuteOnDocumentCreated;
    void* RemoveScriptToExecuteOnDocumentCreated;
    void* ExecuteScript;
    void* CapturePreview;
    HRESULT(STDMETHODCALLTYPE* Reload)(ICoreWebView2*);
};
struct ICoreWebView2 {
    // The runtime's table goes on after Reload, so the size of WebView2Vtbl is that of the
    // declared part. Reading up to Reload is fine; copying the table as if it were whole would
    // lose the rest.
    const WebView2Vtbl* lpVtbl;
};
#undef ORLO_WV2_EVENT_SLOTS

// --- ICoreWebView2_3 (QueryInterface on the web view; runtimes before 1.0.705 lack it) ------
// Its table begins with every slot of ICoreWebView2 (3-60) and ICoreWebView2_2 (61-67); the
// host calls those through ICoreWebView2 only, so here they stay plain pointers.
struct WebView2_3Vtbl {
    ORLO_WV2_IUNKNOWN_SLOTS(ICoreWebView2_3);
    // The length is 67 - 3 + 1 = 65. Together with the three IUnknown slots that makes 68 entries,
    // numbered 0 to 67, which puts TrySuspend on slot 68.
    void* slots3To67[65];
    // Another asynchronous call: its HRESULT covers the request, the handler gets the outcome. The
    // runtime refuses it while the controller is visible, so put_IsVisible(FALSE) comes first.
    HRESULT(STDMETHODCALLTYPE* TrySuspend)(ICoreWebView2_3*, TrySuspendCompletedHandler* handler);
    HRESULT(STDMETHODCALLTYPE* Resume)(ICoreWebView2_3*);
    HRESULT(STDMETHODCALLTYPE* get_IsSuspended)(ICoreWebView2_3*, BOOL* isSuspended);
};
struct ICoreWebView2_3 {
    const WebView2_3Vtbl* lpVtbl;
};

// Told when a TrySuspend has finished (implemented by the host).
struct TrySuspendCompletedHandlerVtbl {
    ORLO_WV2_IUNKNOWN_SLOTS(TrySuspendCompletedHandler);
    // Two results to look at: errorCode tells whether the operation failed, and isSuccessful
    // whether the page was really suspended. A success code with FALSE means that the web view is
    // still running.
    HRESULT(STDMETHODCALLTYPE* Invoke)(TrySuspendCompletedHandler*, HRESULT errorCode, BOOL isSuccessful);
};
struct TrySuspendCompletedHandler {
    // As with the other handlers, the reference count is the host's work: the object has to stay
    // alive until the runtime has made its last Release, which may be long after TrySuspend
    // returned.
    const TrySuspendCompletedHandlerVtbl* lpVtbl;
};

// --- ProcessFailed: the handler (implemented by the host) and its arguments ---------------
struct ProcessFailedEventHandlerVtbl {
    ORLO_WV2_IUNKNOWN_SLOTS(ProcessFailedEventHandler);
    // Unlike the completion handlers, this can be called more than once, for as long as the
    // registration stands. The arguments are lent for the call; the handler learns what failed by
    // asking them through get_ProcessFailedKind.
    HRESULT(STDMETHODCALLTYPE* Invoke)(ProcessFailedEventHandler*, ICoreWebView2* sender,
                                       ICoreWebView2ProcessFailedEventArgs* args);
};
struct ProcessFailedEventHandler {
    const ProcessFailedEventHandlerVtbl* lpVtbl;
};

struct ProcessFailedEventArgsVtbl {
    ORLO_WV2_IUNKNOWN_SLOTS(ICoreWebView2ProcessFailedEventArgs);
    // Fills the caller's four-byte variable. Its content counts only if the HRESULT is a success,
    // so give the variable a start value or test the result first.
    HRESULT(STDMETHODCALLTYPE* get_ProcessFailedKind)(ICoreWebView2ProcessFailedEventArgs*, ProcessFailedKind* kind);
};
struct ICoreWebView2ProcessFailedEventArgs {
    const ProcessFailedEventArgsVtbl* lpVtbl;
};

// --- ICoreWebView2Settings and ICoreWebView2Settings3 --------------------------------------
#define ORLO_WV2_SETTINGS_SLOTS(Self)                                               \
    HRESULT(STDMETHODCALLTYPE* get_IsScriptEnabled)(Self*, BOOL*);                  \
    HRESULT(STDMETHODCALLTYPE* put_IsScriptEnabled)(Self*, BOOL);                   \
    HRESULT(STDMETHODCALLTYPE* get_IsWebMessageEnabled)(Self*, BOOL*);              \
    HRESULT(STDMETHODCALLTYPE* put_IsWebMessageEnabled)(Self*, BOOL);               \
    HRESULT(STDMETHODCALLTYPE* get_AreDefaultScriptDialogsEnabled)(Self*, BOOL*);   \
    HRESULT(STDMETHODCALLTYPE* put_AreDefaultScriptDialogsEnabled)(Self*, BOOL);    \
    HRESULT(STDMETHODCALLTYPE* get_IsStatusBarEnabled)(Self*, BOOL*);               \
    HRESULT(STDMETHODCALLTYPE* put_IsStatusBarEnabled)(Self*, BOOL);                \
    HRESULT(STDMETHODCALLTYPE* get_AreDevToolsEnabled)(Self*, BOOL*);               \
    HRESULT(STDMETHODCALLTYPE* put_AreDevToolsEnabled)(Self*, BOOL);                \
    HRESULT(STDMETHODCALLTYPE* get_AreDefaultContextMenusEnabled)(Self*, BOOL*);    \
    HRESULT(STDMETHODCALLTYPE* put_AreDefaultContextMenusEnabled)(Self*, BOOL);     \
    HRESULT(STDMETHODCALLTYPE* get_AreHostObjectsAllowed)(Self*, BOOL*);            \
    HRESULT(STDMETHODCALLTYPE* put_AreHostObjectsAllowed)(Self*, BOOL);             \
    HRESULT(STDMETHODCALLTYPE* get_IsZoomControlEnabled)(Self*, BOOL*);             \
    HRESULT(STDMETHODCALLTYPE* put_IsZoomControlEnabled)(Self*, BOOL);              \
    HRESULT(STDMETHODCALLTYPE* get_IsBuiltInErrorPageEnabled)(Self*, BOOL*);        \
    HRESULT(STDMETHODCALLTYPE* put_IsBuiltInErrorPageEnabled)(Self*, BOOL)

struct SettingsVtbl {
    ORLO_WV2_IUNKNOWN_SLOTS(ICoreWebView2Settings);
    // Nine get/put pairs, 18 slots, on top of the 3 of IUnknown: the table ends at slot 20. The
    // values are BOOL, a four-byte int, so a getter needs the address of a BOOL and not of a C++
    // bool.
    ORLO_WV2_SETTINGS_SLOTS(ICoreWebView2Settings);
};
struct ICoreWebView2Settings {
    const SettingsVtbl* lpVtbl;
};

// QueryInterface on the settings; runtimes before 1.0.864 have no such interface. It
// extends ICoreWebView2Settings2, whose two slots (the user agent) come between.
struct Settings3Vtbl {
    ORLO_WV2_IUNKNOWN_SLOTS(ICoreWebView2Settings3);
    ORLO_WV2_SETTINGS_SLOTS(ICoreWebView2Settings3);
    // This pair holds slots 21 and 22. Without it the accelerator key pair would move up to 21,
    // and a call meant to switch the keys would reach the user agent's getter instead.
    HRESULT(STDMETHODCALLTYPE* get_UserAgent)(ICoreWebView2Settings3*, LPWSTR* userAgent);
    HRESULT(STDMETHODCALLTYPE* put_UserAgent)(ICoreWebView2Settings3*, LPCWSTR userAgent);
    HRESULT(STDMETHODCALLTYPE* get_AreBrowserAcceleratorKeysEnabled)(ICoreWebView2Settings3*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* put_AreBrowserAcceleratorKeysEnabled)(ICoreWebView2Settings3*, BOOL);
};
struct ICoreWebView2Settings3 {
    const Settings3Vtbl* lpVtbl;
};

// QueryInterface on the settings; runtimes before 1.0.902 have no such interface. It
// extends ICoreWebView2Settings4 (password and form autofill, two slot pairs), which
// extends ICoreWebView2Settings3.
struct Settings5Vtbl {
    ORLO_WV2_IUNKNOWN_SLOTS(ICoreWebView2Settings5);
    // The table is built up as 3 (IUnknown) + 18 (base settings) + 2 (user agent) + 2 (accelerator
    // keys) + 4 (password and form autofill) + 2 (pinch zoom) = 31 slots. Settings3Vtbl is a
    // prefix of it, so the lines the two share have to stay in the same order.
    ORLO_WV2_SETTINGS_SLOTS(ICoreWebView2Settings5);
    HRESULT(STDMETHODCALLTYPE* get_UserAgent)(ICoreWebView2Settings5*, LPWSTR* userAgent);
    HRESULT(STDMETHODCALLTYPE* put_UserAgent)(ICoreWebView2Settings5*, LPCWSTR userAgent);
    HRESULT(STDMETHODCALLTYPE* get_AreBrowserAcceleratorKeysEnabled)(ICoreWebView2Settings5*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* put_AreBrowserAcceleratorKeysEnabled)(ICoreWebView2Settings5*, BOOL);
    HRESULT(STDMETHODCALLTYPE* get_IsPasswordAutosaveEnabled)(ICoreWebView2Settings5*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* put_IsPasswordAutosaveEnabled)(ICoreWebView2Settings5*, BOOL);
    HRESULT(STDMETHODCALLTYPE* get_IsGeneralAutofillEnabled)(ICoreWebView2Settings5*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* put_IsGeneralAutofillEnabled)(ICoreWebView2Settings5*, BOOL);
    // The pair that this interface itself adds, at slots 29 and 30; what stands above it is taken
    // over from the interfaces it extends.
    HRESULT(STDMETHODCALLTYPE* get_IsPinchZoomEnabled)(ICoreWebView2Settings5*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* put_IsPinchZoomEnabled)(ICoreWebView2Settings5*, BOOL);
};
struct ICoreWebView2Settings5 {
    const Settings5Vtbl* lpVtbl;
};
#undef ORLO_WV2_SETTINGS_SLOTS

#undef ORLO_WV2_IUNKNOWN_SLOTS

// --- The layout, slot by slot (slot x 8 bytes) -----------------------------------------
#define ORLO_WV2_SLOT(Vtbl, member, slot) \
    static_assert(offsetof(Vtbl, member) == (slot) * 8, #Vtbl "::" #member " must be slot " #slot)

// Slot 0 has offset 0 with pointers of any size. From slot 1 on, the checks also demand eight-byte
// pointers: a 32-bit build would find AddRef at offset 4 instead of 8 and stop here.
ORLO_WV2_SLOT(EnvironmentVtbl, QueryInterface, 0);
ORLO_WV2_SLOT(EnvironmentVtbl, AddRef, 1);
ORLO_WV2_SLOT(EnvironmentVtbl, Release, 2);
// For example 3 x 8 = 24 bytes, just behind the three IUnknown pointers. A line added or dropped
// above a member shifts those after it by 8 bytes and makes their checks fail with the member's
// name in the message.
ORLO_WV2_SLOT(EnvironmentVtbl, CreateCoreWebView2Controller, 3);
ORLO_WV2_SLOT(EnvironmentVtbl, CreateWebResourceResponse, 4);
ORLO_WV2_SLOT(EnvironmentVtbl, get_BrowserVersionString, 5);
ORLO_WV2_SLOT(EnvironmentVtbl, add_NewBrowserVersionAvailable, 6);
ORLO_WV2_SLOT(EnvironmentVtbl, remove_NewBrowserVersionAvailable, 7);

// In the handler tables the direction is reversed: the runtime calls into the host. A wrong offset
// here would make it jump to a different host function with arguments that don't fit, so these few
// slots are checked one by one.
ORLO_WV2_SLOT(EnvironmentCompletedHandlerVtbl, QueryInterface, 0);
ORLO_WV2_SLOT(EnvironmentCompletedHandlerVtbl, AddRef, 1);
ORLO_WV2_SLOT(EnvironmentCompletedHandlerVtbl, Release, 2);
ORLO_WV2_SLOT(EnvironmentCompletedHandlerVtbl, Invoke, 3);
ORLO_WV2_SLOT(ControllerCompletedHandlerVtbl, QueryInterface, 0);
ORLO_WV2_SLOT(ControllerCompletedHandlerVtbl, AddRef, 1);
ORLO_WV2_SLOT(ControllerCompletedHandlerVtbl, Release, 2);
ORLO_WV2_SLOT(ControllerCompletedHandlerVtbl, Invoke, 3);

// Release at offset 16 leaves room for exactly two pointers before it, which covers the first two
// slots as well.
ORLO_WV2_SLOT(ControllerVtbl, Release, 2);
ORLO_WV2_SLOT(ControllerVtbl, get_IsVisible, 3);
ORLO_WV2_SLOT(ControllerVtbl, put_IsVisible, 4);
ORLO_WV2_SLOT(ControllerVtbl, get_Bounds, 5);
ORLO_WV2_SLOT(ControllerVtbl, put_Bounds, 6);
ORLO_WV2_SLOT(ControllerVtbl, get_ZoomFactor, 7);
ORLO_WV2_SLOT(ControllerVtbl, put_ZoomFactor, 8);
ORLO_WV2_SLOT(ControllerVtbl, add_ZoomFactorChanged, 9);
ORLO_WV2_SLOT(ControllerVtbl, remove_ZoomFactorChanged, 10);
ORLO_WV2_SLOT(ControllerVtbl, SetBoundsAndZoomFactor, 11);
ORLO_WV2_SLOT(ControllerVtbl, MoveFocus, 12);
ORLO_WV2_SLOT(ControllerVtbl, add_MoveFocusRequested, 13);
ORLO_WV2_SLOT(ControllerVtbl, remove_MoveFocusRequested, 14);
ORLO_WV2_SLOT(ControllerVtbl, add_GotFocus, 15);
ORLO_WV2_SLOT(ControllerVtbl, remove_GotFocus, 16);
ORLO_WV2_SLOT(ControllerVtbl, add_LostFocus, 17);
ORLO_WV2_SLOT(ControllerVtbl, remove_LostFocus, 18);
ORLO_WV2_SLOT(ControllerVtbl, add_AcceleratorKeyPressed, 19);
ORLO_WV2_SLOT(ControllerVtbl, remove_AcceleratorKeyPressed, 20);
ORLO_WV2_SLOT(ControllerVtbl, get_ParentWindow, 21);
ORLO_WV2_SLOT(ControllerVtbl, put_ParentWindow, 22);
ORLO_WV2_SLOT(ControllerVtbl, NotifyParentWindowPositionChanged, 23);
ORLO_WV2_SLOT(ControllerVtbl, Close, 24);
ORLO_WV2_SLOT(ControllerVtbl, get_CoreWebView2, 25);

// The named checks don't notice a member added after the last one; the size does. 26 x 8 = 208
// bytes, the same offset at which Controller2Vtbl begins its own slots.
static_assert(sizeof(ControllerVtbl) == 26 * 8);
ORLO_WV2_SLOT(Controller2Vtbl, QueryInterface, 0);
// A sample of the inherited slots is enough here, as they come from the macro whose members have
// been checked one by one on ControllerVtbl.
ORLO_WV2_SLOT(Controller2Vtbl, put_IsVisible, 4);
ORLO_WV2_SLOT(Controller2Vtbl, put_Bounds, 6);
ORLO_WV2_SLOT(Controller2Vtbl, Close, 24);
ORLO_WV2_SLOT(Controller2Vtbl, get_CoreWebView2, 25);
ORLO_WV2_SLOT(Controller2Vtbl, get_DefaultBackgroundColor, 26);
ORLO_WV2_SLOT(Controller2Vtbl, put_DefaultBackgroundColor, 27);

ORLO_WV2_SLOT(WebView2Vtbl, Release, 2);
ORLO_WV2_SLOT(WebView2Vtbl, get_Settings, 3);
ORLO_WV2_SLOT(WebView2Vtbl, get_Source, 4);
ORLO_WV2_SLOT(WebView2Vtbl, Navigate, 5);
ORLO_WV2_SLOT(WebView2Vtbl, NavigateToString, 6);
// The first event pair. The checks of this block also prove that the macro puts add_ before
// remove_, and they are the place to look up an event's slot number.
ORLO_WV2_SLOT(WebView2Vtbl, add_NavigationStarting, 7);
ORLO_WV2_SLOT(WebView2Vtbl, remove_NavigationStarting, 8);
ORLO_WV2_SLOT(WebView2Vtbl, add_ContentLoading, 9);
ORLO_WV2_SLOT(WebView2Vtbl, remove_ContentLoading, 10);
ORLO_WV2_SLOT(WebView2Vtbl, add_SourceChanged, 11);
ORLO_WV2_SLOT(WebView2Vtbl, remove_SourceChanged, 12);
ORLO_WV2_SLOT(WebView2Vtbl, add_HistoryChanged, 13);
ORLO_WV2_SLOT(WebView2Vtbl, remove_HistoryChanged, 14);
ORLO_WV2_SLOT(WebView2Vtbl, add_NavigationCompleted, 15);
ORLO_WV2_SLOT(WebView2Vtbl, remove_NavigationCompleted, 16);
ORLO_WV2_SLOT(WebView2Vtbl, add_FrameNavigationStarting, 17);
ORLO_WV2_SLOT(WebView2Vtbl, remove_FrameNavigationStarting, 18);
ORLO_WV2_SLOT(WebView2Vtbl, add_FrameNavigationCompleted, 19);
ORLO_WV2_SLOT(WebView2Vtbl, remove_FrameNavigationCompleted, 20);
ORLO_WV2_SLOT(WebView2Vtbl, add_ScriptDialogOpening, 21);
ORLO_WV2_SLOT(WebView2Vtbl, remove_ScriptDialogOpening, 22);
ORLO_WV2_SLOT(WebView2Vtbl, add_PermissionRequested, 23);
ORLO_WV2_SLOT(WebView2Vtbl, remove_PermissionRequested, 24);
ORLO_WV2_SLOT(WebView2Vtbl, add_ProcessFailed, 25);
ORLO_WV2_SLOT(WebView2Vtbl, remove_ProcessFailed, 26);
// The last slot before the four placeholders; 26 x 8 = 208, and Reload follows at 31 x 8 = 248.
ORLO_WV2_SLOT(WebView2Vtbl, AddScriptToExecuteOnDocumentCreated, 27);
ORLO_WV2_SLOT(WebView2Vtbl, RemoveScriptToExecuteOnDocumentCreated, 28);
ORLO_WV2_SLOT(WebView2Vtbl, ExecuteScript, 29);
ORLO_WV2_SLOT(WebView2Vtbl, CapturePreview, 30);
ORLO_WV2_SLOT(WebView2Vtbl, Reload, 31);

// Ends the table at 256 bytes. Declaring a further method means adding its line at the end, its
// slot check and a new count here.
static_assert(sizeof(WebView2Vtbl) == 32 * 8);
ORLO_WV2_SLOT(WebView2_3Vtbl, QueryInterface, 0);
ORLO_WV2_SLOT(WebView2_3Vtbl, Release, 2);
// The array starts at 24 bytes and is 65 x 8 = 520 bytes long, so the next member begins at 544 =
// 68 x 8. A wrong array length shows up in the TrySuspend check below.
ORLO_WV2_SLOT(WebView2_3Vtbl, slots3To67, 3);
ORLO_WV2_SLOT(WebView2_3Vtbl, TrySuspend, 68);
ORLO_WV2_SLOT(WebView2_3Vtbl, Resume, 69);
ORLO_WV2_SLOT(WebView2_3Vtbl, get_IsSuspended, 70);
ORLO_WV2_SLOT(TrySuspendCompletedHandlerVtbl, QueryInterface, 0);
ORLO_WV2_SLOT(TrySuspendCompletedHandlerVtbl, Release, 2);
ORLO_WV2_SLOT(TrySuspendCompletedHandlerVtbl, Invoke, 3);

ORLO_WV2_SLOT(ProcessFailedEventHandlerVtbl, QueryInterface, 0);
ORLO_WV2_SLOT(ProcessFailedEventHandlerVtbl, AddRef, 1);
ORLO_WV2_SLOT(ProcessFailedEventHandlerVtbl, Release, 2);
ORLO_WV2_SLOT(ProcessFailedEventHandlerVtbl, Invoke, 3);
ORLO_WV2_SLOT(ProcessFailedEventArgsVtbl, Release, 2);
ORLO_WV2_SLOT(ProcessFailedEventArgsVtbl, get_ProcessFailedKind, 3);

ORLO_WV2_SLOT(SettingsVtbl, Release, 2);
ORLO_WV2_SLOT(SettingsVtbl, get_IsScriptEnabled, 3);
ORLO_WV2_SLOT(SettingsVtbl, put_IsScriptEnabled, 4);
ORLO_WV2_SLOT(SettingsVtbl, get_IsWebMessageEnabled, 5);
ORLO_WV2_SLOT(SettingsVtbl, put_IsWebMessageEnabled, 6);
ORLO_WV2_SLOT(SettingsVtbl, get_AreDefaultScriptDialogsEnabled, 7);
ORLO_WV2_SLOT(SettingsVtbl, put_AreDefaultScriptDialogsEnabled, 8);
ORLO_WV2_SLOT(SettingsVtbl, get_IsStatusBarEnabled, 9);
ORLO_WV2_SLOT(SettingsVtbl, put_IsStatusBarEnabled, 10);
ORLO_WV2_SLOT(SettingsVtbl, get_AreDevToolsEnabled, 11);
ORLO_WV2_SLOT(SettingsVtbl, put_AreDevToolsEnabled, 12);
ORLO_WV2_SLOT(SettingsVtbl, get_AreDefaultContextMenusEnabled, 13);
ORLO_WV2_SLOT(SettingsVtbl, put_AreDefaultContextMenusEnabled, 14);
ORLO_WV2_SLOT(SettingsVtbl, get_AreHostObjectsAllowed, 15);
ORLO_WV2_SLOT(SettingsVtbl, put_AreHostObjectsAllowed, 16);
ORLO_WV2_SLOT(SettingsVtbl, get_IsZoomControlEnabled, 17);
ORLO_WV2_SLOT(SettingsVtbl, put_IsZoomControlEnabled, 18);
ORLO_WV2_SLOT(SettingsVtbl, get_IsBuiltInErrorPageEnabled, 19);
ORLO_WV2_SLOT(SettingsVtbl, put_IsBuiltInErrorPageEnabled, 20);
// 21 x 8 = 168 bytes, which is where get_UserAgent has to start in both extended settings tables.
static_assert(sizeof(SettingsVtbl) == 21 * 8);
ORLO_WV2_SLOT(Settings3Vtbl, QueryInterface, 0);
ORLO_WV2_SLOT(Settings3Vtbl, put_IsZoomControlEnabled, 18);
ORLO_WV2_SLOT(Settings3Vtbl, put_IsBuiltInErrorPageEnabled, 20);
ORLO_WV2_SLOT(Settings3Vtbl, get_UserAgent, 21);
ORLO_WV2_SLOT(Settings3Vtbl, put_UserAgent, 22);
ORLO_WV2_SLOT(Settings3Vtbl, get_AreBrowserAcceleratorKeysEnabled, 23);
ORLO_WV2_SLOT(Settings3Vtbl, put_AreBrowserAcceleratorKeysEnabled, 24);
ORLO_WV2_SLOT(Settings5Vtbl, QueryInterface, 0);
ORLO_WV2_SLOT(Settings5Vtbl, put_IsZoomControlEnabled, 18);
// Slot 24 closes the part shared with Settings3Vtbl. The checks from 25 to 30 then cover each slot
// that comes after it, and the size check rules out a further one.
ORLO_WV2_SLOT(Settings5Vtbl, put_AreBrowserAcceleratorKeysEnabled, 24);
ORLO_WV2_SLOT(Settings5Vtbl, get_IsPasswordAutosaveEnabled, 25);
ORLO_WV2_SLOT(Settings5Vtbl, put_IsPasswordAutosaveEnabled, 26);
ORLO_WV2_SLOT(Settings5Vtbl, get_IsGeneralAutofillEnabled, 27);
ORLO_WV2_SLOT(Settings5Vtbl, put_IsGeneralAutofillEnabled, 28);
ORLO_WV2_SLOT(Settings5Vtbl, get_IsPinchZoomEnabled, 29);
ORLO_WV2_SLOT(Settings5Vtbl, put_IsPinchZoomEnabled, 30);
static_assert(sizeof(Settings5Vtbl) == 31 * 8);

// The handful of value types that cross the boundary.
static_assert(sizeof(EventRegistrationToken) == 8);
// A wider enum would make get_ProcessFailedKind's caller read bytes that the runtime never wrote;
// hence the fixed base types and these two checks.
static_assert(sizeof(MoveFocusReason) == 4);
static_assert(sizeof(ProcessFailedKind) == 4);
// Size alone would not notice two swapped channels, since all four members are single bytes;
// therefore each offset is checked too.
static_assert(sizeof(Color) == 4 && offsetof(Color, A) == 0 && offsetof(Color, R) == 1 && offsetof(Color, G) == 2 &&
              offsetof(Color, B) == 3);
// At 16 bytes it is too big for a register, which is why put_Bounds and SetBoundsAndZoomFactor
// receive it through a hidden pointer.
static_assert(sizeof(RECT) == 16);

#undef ORLO_WV2_SLOT

// The two entry points that create an environment.
// WebView2Loader.dll (beside the program): the documented one.
using CreateEnvironmentWithOptionsFn = HRESULT(STDMETHODCALLTYPE*)(PCWSTR browserExecutableFolder,
                                                                   PCWSTR userDataFolder, IUnknown* options,
                                                                   EnvironmentCompletedHandler* handler);
// EmbeddedBrowserWebView.dll of the installed runtime: what the loader itself calls.
using CreateEnvironmentInternalFn = HRESULT(STDMETHODCALLTYPE*)(bool unknownAlwaysTrue, int runtimeType,
                                                                PCWSTR userDataFolder, IUnknown* options,
                                                                EnvironmentCompletedHandler* handler);

}  // namespace orlo::win::wv2
