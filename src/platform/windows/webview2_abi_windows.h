#pragma once
// Our own declarations of the few WebView2 COM interfaces the window host uses. There
// is no SDK header in this build: each interface is a pointer to a table of function
// pointers (the COM binary layout), declared slot by slot up to the last slot the host
// calls, and every slot's byte offset is checked below at compile time against the
// published slot numbers (x64: offset = slot x 8; slot 0 is QueryInterface; each
// interface derives directly from IUnknown).

#include <windows.h>
#include <objidl.h>
#include <unknwn.h>

#include <cstddef>

namespace orlo::win::wv2 {

struct EventRegistrationToken {
    INT64 value;
};

// COREWEBVIEW2_MOVE_FOCUS_REASON (4 bytes).
enum MoveFocusReason : INT32 { kMoveFocusProgrammatic = 0, kMoveFocusNext = 1, kMoveFocusPrevious = 2 };

struct ICoreWebView2Environment;
struct ICoreWebView2Controller;
struct ICoreWebView2;
struct ICoreWebView2Settings;
struct EnvironmentCompletedHandler;  // ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler
struct ControllerCompletedHandler;   // ICoreWebView2CreateCoreWebView2ControllerCompletedHandler

// An event handler interface the host never implements or registers.
using OpaqueHandler = IUnknown;

// IIDs.
inline constexpr GUID kIID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID kIID_ICoreWebView2Environment = {
    0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
inline constexpr GUID kIID_EnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr GUID kIID_ControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID kIID_ICoreWebView2Controller = {
    0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
inline constexpr GUID kIID_ICoreWebView2 = {
    0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
inline constexpr GUID kIID_ICoreWebView2Settings = {
    0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};

#define ORLO_WV2_IUNKNOWN_SLOTS(Self)                                                  \
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(Self * self, REFIID riid, void** object); \
    ULONG(STDMETHODCALLTYPE* AddRef)(Self * self);                                      \
    ULONG(STDMETHODCALLTYPE* Release)(Self * self)

// --- ICoreWebView2Environment ------------------------------------------------------------
struct EnvironmentVtbl {
    ORLO_WV2_IUNKNOWN_SLOTS(ICoreWebView2Environment);
    HRESULT(STDMETHODCALLTYPE* CreateCoreWebView2Controller)(ICoreWebView2Environment*, HWND parentWindow,
                                                             ControllerCompletedHandler* handler);
    HRESULT(STDMETHODCALLTYPE* CreateWebResourceResponse)(ICoreWebView2Environment*, IStream* content,
                                                          int statusCode, LPCWSTR reasonPhrase, LPCWSTR headers,
                                                          void** response);
    HRESULT(STDMETHODCALLTYPE* get_BrowserVersionString)(ICoreWebView2Environment*, LPWSTR* versionInfo);
    HRESULT(STDMETHODCALLTYPE* add_NewBrowserVersionAvailable)(ICoreWebView2Environment*, OpaqueHandler* handler,
                                                               EventRegistrationToken* token);
    HRESULT(STDMETHODCALLTYPE* remove_NewBrowserVersionAvailable)(ICoreWebView2Environment*,
                                                                  EventRegistrationToken token);
};
struct ICoreWebView2Environment {
    const EnvironmentVtbl* lpVtbl;
};

// --- The two completion handlers (implemented by the host) -------------------------------
struct EnvironmentCompletedHandlerVtbl {
    ORLO_WV2_IUNKNOWN_SLOTS(EnvironmentCompletedHandler);
    HRESULT(STDMETHODCALLTYPE* Invoke)(EnvironmentCompletedHandler*, HRESULT errorCode,
                                       ICoreWebView2Environment* createdEnvironment);
};
struct EnvironmentCompletedHandler {
    const EnvironmentCompletedHandlerVtbl* lpVtbl;
};

struct ControllerCompletedHandlerVtbl {
    ORLO_WV2_IUNKNOWN_SLOTS(ControllerCompletedHandler);
    HRESULT(STDMETHODCALLTYPE* Invoke)(ControllerCompletedHandler*, HRESULT errorCode,
                                       ICoreWebView2Controller* createdController);
};
struct ControllerCompletedHandler {
    const ControllerCompletedHandlerVtbl* lpVtbl;
};

// --- ICoreWebView2Controller ---------------------------------------------------------------
struct ControllerVtbl {
    ORLO_WV2_IUNKNOWN_SLOTS(ICoreWebView2Controller);
    HRESULT(STDMETHODCALLTYPE* get_IsVisible)(ICoreWebView2Controller*, BOOL* isVisible);
    HRESULT(STDMETHODCALLTYPE* put_IsVisible)(ICoreWebView2Controller*, BOOL isVisible);
    HRESULT(STDMETHODCALLTYPE* get_Bounds)(ICoreWebView2Controller*, RECT* bounds);
    // A 16-byte RECT by value: the x64 convention passes a pointer to a caller-made
    // copy, which is what GCC emits for this declaration.
    HRESULT(STDMETHODCALLTYPE* put_Bounds)(ICoreWebView2Controller*, RECT bounds);
    HRESULT(STDMETHODCALLTYPE* get_ZoomFactor)(ICoreWebView2Controller*, double* zoomFactor);
    HRESULT(STDMETHODCALLTYPE* put_ZoomFactor)(ICoreWebView2Controller*, double zoomFactor);
    HRESULT(STDMETHODCALLTYPE* add_ZoomFactorChanged)(ICoreWebView2Controller*, OpaqueHandler*,
                                                      EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_ZoomFactorChanged)(ICoreWebView2Controller*, EventRegistrationToken);
    HRESULT(STDMETHODCALLTYPE* SetBoundsAndZoomFactor)(ICoreWebView2Controller*, RECT bounds, double zoomFactor);
    HRESULT(STDMETHODCALLTYPE* MoveFocus)(ICoreWebView2Controller*, MoveFocusReason reason);
    HRESULT(STDMETHODCALLTYPE* add_MoveFocusRequested)(ICoreWebView2Controller*, OpaqueHandler*,
                                                       EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_MoveFocusRequested)(ICoreWebView2Controller*, EventRegistrationToken);
    HRESULT(STDMETHODCALLTYPE* add_GotFocus)(ICoreWebView2Controller*, OpaqueHandler*, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_GotFocus)(ICoreWebView2Controller*, EventRegistrationToken);
    HRESULT(STDMETHODCALLTYPE* add_LostFocus)(ICoreWebView2Controller*, OpaqueHandler*, EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_LostFocus)(ICoreWebView2Controller*, EventRegistrationToken);
    HRESULT(STDMETHODCALLTYPE* add_AcceleratorKeyPressed)(ICoreWebView2Controller*, OpaqueHandler*,
                                                          EventRegistrationToken*);
    HRESULT(STDMETHODCALLTYPE* remove_AcceleratorKeyPressed)(ICoreWebView2Controller*, EventRegistrationToken);
    HRESULT(STDMETHODCALLTYPE* get_ParentWindow)(ICoreWebView2Controller*, HWND* parentWindow);
    HRESULT(STDMETHODCALLTYPE* put_ParentWindow)(ICoreWebView2Controller*, HWND parentWindow);
    HRESULT(STDMETHODCALLTYPE* NotifyParentWindowPositionChanged)(ICoreWebView2Controller*);
    HRESULT(STDMETHODCALLTYPE* Close)(ICoreWebView2Controller*);
    HRESULT(STDMETHODCALLTYPE* get_CoreWebView2)(ICoreWebView2Controller*, ICoreWebView2** coreWebView2);
};
struct ICoreWebView2Controller {
    const ControllerVtbl* lpVtbl;
};

// --- ICoreWebView2 (only up to Navigate and its neighbour) -------------------------------
struct WebView2Vtbl {
    ORLO_WV2_IUNKNOWN_SLOTS(ICoreWebView2);
    HRESULT(STDMETHODCALLTYPE* get_Settings)(ICoreWebView2*, ICoreWebView2Settings** settings);
    HRESULT(STDMETHODCALLTYPE* get_Source)(ICoreWebView2*, LPWSTR* uri);
    HRESULT(STDMETHODCALLTYPE* Navigate)(ICoreWebView2*, LPCWSTR uri);
    HRESULT(STDMETHODCALLTYPE* NavigateToString)(ICoreWebView2*, LPCWSTR htmlContent);
};
struct ICoreWebView2 {
    const WebView2Vtbl* lpVtbl;
};

// --- ICoreWebView2Settings ---------------------------------------------------------------
struct SettingsVtbl {
    ORLO_WV2_IUNKNOWN_SLOTS(ICoreWebView2Settings);
    HRESULT(STDMETHODCALLTYPE* get_IsScriptEnabled)(ICoreWebView2Settings*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* put_IsScriptEnabled)(ICoreWebView2Settings*, BOOL);
    HRESULT(STDMETHODCALLTYPE* get_IsWebMessageEnabled)(ICoreWebView2Settings*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* put_IsWebMessageEnabled)(ICoreWebView2Settings*, BOOL);
    HRESULT(STDMETHODCALLTYPE* get_AreDefaultScriptDialogsEnabled)(ICoreWebView2Settings*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* put_AreDefaultScriptDialogsEnabled)(ICoreWebView2Settings*, BOOL);
    HRESULT(STDMETHODCALLTYPE* get_IsStatusBarEnabled)(ICoreWebView2Settings*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* put_IsStatusBarEnabled)(ICoreWebView2Settings*, BOOL);
    HRESULT(STDMETHODCALLTYPE* get_AreDevToolsEnabled)(ICoreWebView2Settings*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* put_AreDevToolsEnabled)(ICoreWebView2Settings*, BOOL);
    HRESULT(STDMETHODCALLTYPE* get_AreDefaultContextMenusEnabled)(ICoreWebView2Settings*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* put_AreDefaultContextMenusEnabled)(ICoreWebView2Settings*, BOOL);
    HRESULT(STDMETHODCALLTYPE* get_AreHostObjectsAllowed)(ICoreWebView2Settings*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* put_AreHostObjectsAllowed)(ICoreWebView2Settings*, BOOL);
    HRESULT(STDMETHODCALLTYPE* get_IsZoomControlEnabled)(ICoreWebView2Settings*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* put_IsZoomControlEnabled)(ICoreWebView2Settings*, BOOL);
    HRESULT(STDMETHODCALLTYPE* get_IsBuiltInErrorPageEnabled)(ICoreWebView2Settings*, BOOL*);
    HRESULT(STDMETHODCALLTYPE* put_IsBuiltInErrorPageEnabled)(ICoreWebView2Settings*, BOOL);
};
struct ICoreWebView2Settings {
    const SettingsVtbl* lpVtbl;
};

#undef ORLO_WV2_IUNKNOWN_SLOTS

// --- The layout, slot by slot (slot x 8 bytes) -----------------------------------------
#define ORLO_WV2_SLOT(Vtbl, member, slot) \
    static_assert(offsetof(Vtbl, member) == (slot) * 8, #Vtbl "::" #member " must be slot " #slot)

ORLO_WV2_SLOT(EnvironmentVtbl, QueryInterface, 0);
ORLO_WV2_SLOT(EnvironmentVtbl, AddRef, 1);
ORLO_WV2_SLOT(EnvironmentVtbl, Release, 2);
ORLO_WV2_SLOT(EnvironmentVtbl, CreateCoreWebView2Controller, 3);
ORLO_WV2_SLOT(EnvironmentVtbl, CreateWebResourceResponse, 4);
ORLO_WV2_SLOT(EnvironmentVtbl, get_BrowserVersionString, 5);
ORLO_WV2_SLOT(EnvironmentVtbl, add_NewBrowserVersionAvailable, 6);
ORLO_WV2_SLOT(EnvironmentVtbl, remove_NewBrowserVersionAvailable, 7);

ORLO_WV2_SLOT(EnvironmentCompletedHandlerVtbl, QueryInterface, 0);
ORLO_WV2_SLOT(EnvironmentCompletedHandlerVtbl, AddRef, 1);
ORLO_WV2_SLOT(EnvironmentCompletedHandlerVtbl, Release, 2);
ORLO_WV2_SLOT(EnvironmentCompletedHandlerVtbl, Invoke, 3);
ORLO_WV2_SLOT(ControllerCompletedHandlerVtbl, QueryInterface, 0);
ORLO_WV2_SLOT(ControllerCompletedHandlerVtbl, AddRef, 1);
ORLO_WV2_SLOT(ControllerCompletedHandlerVtbl, Release, 2);
ORLO_WV2_SLOT(ControllerCompletedHandlerVtbl, Invoke, 3);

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

ORLO_WV2_SLOT(WebView2Vtbl, Release, 2);
ORLO_WV2_SLOT(WebView2Vtbl, get_Settings, 3);
ORLO_WV2_SLOT(WebView2Vtbl, get_Source, 4);
ORLO_WV2_SLOT(WebView2Vtbl, Navigate, 5);
ORLO_WV2_SLOT(WebView2Vtbl, NavigateToString, 6);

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

// The handful of value types that cross the boundary.
static_assert(sizeof(EventRegistrationToken) == 8);
static_assert(sizeof(MoveFocusReason) == 4);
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
