// TypeScript declarations of the Talvo desktop shell's page global `__BRIDGE__`, and of the
// arguments and answers of the commands a page may call.
//
// Use it in a page's TypeScript project with a triple-slash reference:
//   /// <reference path="/usr/share/talvo-desktop/types/bridge.d.ts" />
// and reach the API as `window.__BRIDGE__` (or `__BRIDGE__`). In plain script files, add
// `// @ts-check` at the top to have the same checks.
//
// `core.invoke` takes only the command names of `Bridge.Commands`, each with its own arguments:
// the shell answers no other name. For a name outside the table (a page's own command answered
// by `mocks.mockIPC` in its tests), cast on purpose: `(core.invoke as Bridge.RawInvoke)(name, args)`.
// `__BRIDGE__`, its namespaces and their members are read-only, as the frozen object is.
//
// The file keeps a regular form that the shell's test suite reads to compare it with the
// script: one declaration per line inside `declare namespace Bridge`, one namespace per line
// `namespace <name> {`, class members one per line (`static` for the class's own functions,
// `get` for accessors, `readonly` for values set on each object).

declare namespace Bridge {
  // ---- Shapes shared by the commands (physical pixels unless named logical)

  interface Size {
    width: number;
    height: number;
  }
  interface Position {
    x: number;
    y: number;
  }
  interface Monitor {
    name: string | null;
    scaleFactor: number;
    position: dpi.PhysicalPosition;
    size: dpi.PhysicalSize;
    workArea: { position: dpi.PhysicalPosition; size: dpi.PhysicalSize } | null;
  }
  // A monitor as the window service answers it, before the API wraps its values.
  interface MonitorAnswer {
    name: string | null;
    scaleFactor: number;
    position: Position;
    size: Size;
    workArea: { position: Position; size: Size } | null;
  }
  type Theme = 'light' | 'dark';
  type DisplayMode = 'windowed' | 'borderless' | 'fullscreen';
  // The window's content size in logical pixels and the mode. The accepted sizes (width x
  // height) are 1280 x 720, 1280 x 800, 1600 x 900, 1920 x 1080 and 2560 x 1440; any other pair
  // is stored as the default, windowed 1280 x 800.
  interface DisplaySettings {
    width: number;
    height: number;
    mode: DisplayMode;
  }
  // What load_settings and save_settings answer: the record as stored.
  interface SettingsFile {
    display: DisplaySettings;
  }
  type EventTarget =
    | { kind: 'Any' }
    | { kind: 'AnyLabel'; label: string }
    | { kind: 'App' }
    | { kind: 'Window'; label: string }
    | { kind: 'Webview'; label: string }
    | { kind: 'WebviewWindow'; label: string };
  interface Event<T> {
    event: string;
    payload: T;
    id: number;
  }
  // What the handler returns is not used; it may be async.
  type EventCallback<T> = (event: Event<T>) => void;
  type UnlistenFn = () => Promise<void>;
  type InvokeArgs = Record<string, unknown> | number[] | ArrayBuffer | Uint8Array;
  // The arguments of a command that takes none: nothing, or an empty object.
  type NoArgs = Record<string, never>;
  interface InvokeOptions {
    headers?: Record<string, string> | Headers;
  }
  // A resource id: a number the shell hands out, unique within a run.
  type Rid = number;
  type ImageLike = image.Image | Uint8Array | ArrayBuffer | number[] | string;
  type DirectoryName =
    | 'home' | 'config' | 'data' | 'localData' | 'cache' | 'runtime' | 'desktop' | 'documents'
    | 'downloads' | 'pictures' | 'music' | 'videos' | 'public' | 'templates' | 'temp'
    | 'appConfig' | 'appData' | 'appLocalData' | 'appCache' | 'appLog';
  type MenuItemKind = 'Menu' | 'Submenu' | 'MenuItem' | 'Predefined' | 'Check' | 'Icon';
  // An item of a menu as the menu service names it; `rid` is null once its resource was closed.
  interface MenuItemRef {
    rid: Rid | null;
    id: string;
    kind: MenuItemKind;
  }
  // A new item as the menu service takes it, inline in `items`.
  interface MenuItemDescription {
    kind?: MenuItemKind;
    id?: string;
    text?: string;
    enabled?: boolean;
    checked?: boolean;
    accelerator?: string | null;
    icon?: Rid;
    item?: string;
    items?: Array<Rid | MenuItemDescription>;
  }
  type DragDropEvent =
    | { type: 'enter'; paths: string[]; position: dpi.PhysicalPosition }
    | { type: 'over'; position: dpi.PhysicalPosition }
    | { type: 'drop'; paths: string[]; position: dpi.PhysicalPosition }
    | { type: 'leave' };
  interface CloseRequestedEvent {
    event: string;
    id: number;
    payload: null;
    preventDefault(): void;
    isPreventDefault(): boolean;
  }
  // The options of a new menu or item: `action` runs with the item's id when the user picks it;
  // `items` (menus and submenus) are existing items or options of new ones.
  interface MenuItemOptions {
    kind?: MenuItemKind;
    id?: string;
    text?: string;
    enabled?: boolean;
    checked?: boolean;
    accelerator?: string | null;
    icon?: image.Image;
    item?: string;
    items?: Array<menu.MenuItemBase | MenuItemOptions>;
    action?: (id: string) => void;
  }

  // ---- The commands a page may call: arguments and answer of each

  interface LabelArgs {
    label: string;
  }
  interface Commands {
    load_settings: { args: NoArgs; answer: SettingsFile };
    // A size or mode outside the accepted ones stores (and answers) the default record.
    save_settings: { args: DisplaySettings; answer: SettingsFile };
    quit_app: { args: NoArgs; answer: null };

    'plugin:event|listen': { args: { event: string; target: EventTarget; handler: number }; answer: number };
    'plugin:event|unlisten': { args: { event: string; eventId: number }; answer: null };
    'plugin:event|emit': { args: { event: string; payload?: unknown }; answer: null };
    'plugin:event|emit_to': { args: { target: EventTarget; event: string; payload?: unknown }; answer: null };

    'plugin:window|inner_size': { args: LabelArgs; answer: Size };
    'plugin:window|outer_size': { args: LabelArgs; answer: Size };
    'plugin:window|inner_position': { args: LabelArgs; answer: Position };
    'plugin:window|outer_position': { args: LabelArgs; answer: Position };
    'plugin:window|scale_factor': { args: LabelArgs; answer: number };
    'plugin:window|theme': { args: LabelArgs; answer: Theme };
    'plugin:window|title': { args: LabelArgs; answer: string };
    'plugin:window|is_fullscreen': { args: LabelArgs; answer: boolean };
    'plugin:window|is_maximized': { args: LabelArgs; answer: boolean };
    'plugin:window|is_minimized': { args: LabelArgs; answer: boolean };
    'plugin:window|is_decorated': { args: LabelArgs; answer: boolean };
    'plugin:window|is_focused': { args: LabelArgs; answer: boolean };
    'plugin:window|is_visible': { args: LabelArgs; answer: boolean };
    'plugin:window|is_resizable': { args: LabelArgs; answer: boolean };
    'plugin:window|is_maximizable': { args: LabelArgs; answer: boolean };
    'plugin:window|is_minimizable': { args: LabelArgs; answer: boolean };
    'plugin:window|is_closable': { args: LabelArgs; answer: boolean };
    'plugin:window|is_enabled': { args: LabelArgs; answer: boolean };
    'plugin:window|is_always_on_top': { args: LabelArgs; answer: boolean };
    'plugin:window|activity_name': { args: LabelArgs; answer: string | null };
    'plugin:window|scene_identifier': { args: LabelArgs; answer: string | null };
    'plugin:window|get_all_windows': { args: NoArgs; answer: string[] };
    'plugin:window|current_monitor': { args: LabelArgs; answer: MonitorAnswer | null };
    'plugin:window|primary_monitor': { args: LabelArgs; answer: MonitorAnswer | null };
    'plugin:window|available_monitors': { args: LabelArgs; answer: MonitorAnswer[] };
    'plugin:window|monitor_from_point': { args: { label: string; x: number; y: number }; answer: MonitorAnswer | null };
    'plugin:window|cursor_position': { args: LabelArgs; answer: Position };
    'plugin:window|internal_toggle_maximize': { args: LabelArgs; answer: null };

    'plugin:webview|get_all_webviews': { args: NoArgs; answer: Array<{ label: string; windowLabel: string }> };
    'plugin:webview|webview_position': { args: LabelArgs; answer: Position };
    'plugin:webview|webview_size': { args: LabelArgs; answer: Size };
    'plugin:webview|internal_toggle_devtools': { args: LabelArgs; answer: never };

    'plugin:app|name': { args: NoArgs; answer: string };
    'plugin:app|version': { args: NoArgs; answer: string };
    'plugin:app|identifier': { args: NoArgs; answer: string };
    'plugin:app|bundle_type': { args: NoArgs; answer: string };
    'plugin:app|bridge_version': { args: NoArgs; answer: string };
    'plugin:app|supports_multiple_windows': { args: NoArgs; answer: boolean };
    'plugin:app|register_listener': { args: { event: string; handler: string }; answer: null };
    'plugin:app|remove_listener': { args: { event: string; channelId: number }; answer: null };

    'plugin:resources|close': { args: { rid: Rid }; answer: null };

    'plugin:image|new': { args: { rgba: number[]; width: number; height: number }; answer: Rid };
    'plugin:image|from_bytes': { args: { bytes: number[] }; answer: Rid };
    'plugin:image|from_path': { args: { path: string }; answer: Rid };
    'plugin:image|rgba': { args: { rid: Rid }; answer: ArrayBuffer };
    'plugin:image|size': { args: { rid: Rid }; answer: Size };

    'plugin:path|basename': { args: { path: string; ext?: string }; answer: string };
    'plugin:path|dirname': { args: { path: string }; answer: string };
    'plugin:path|extname': { args: { path: string }; answer: string };
    'plugin:path|is_absolute': { args: { path: string }; answer: boolean };
    'plugin:path|join': { args: { paths: string[] }; answer: string };
    'plugin:path|normalize': { args: { path: string }; answer: string };
    'plugin:path|resolve': { args: { paths: string[] }; answer: string };
    'plugin:path|resolve_directory': { args: { directory: DirectoryName; path?: string }; answer: string };

    'plugin:menu|new': { args: { kind: MenuItemKind; options?: MenuItemDescription; handler?: string }; answer: { rid: Rid; id: string } };
    'plugin:menu|create_default': { args: { handler?: string }; answer: { rid: Rid; id: string } };
    'plugin:menu|append': { args: { rid: Rid; items: Array<Rid | MenuItemDescription>; handler?: string }; answer: null };
    'plugin:menu|prepend': { args: { rid: Rid; items: Array<Rid | MenuItemDescription>; handler?: string }; answer: null };
    'plugin:menu|insert': { args: { rid: Rid; items: Array<Rid | MenuItemDescription>; position: number; handler?: string }; answer: null };
    'plugin:menu|remove': { args: { rid: Rid; item: Rid }; answer: null };
    'plugin:menu|remove_at': { args: { rid: Rid; position: number }; answer: MenuItemRef };
    'plugin:menu|items': { args: { rid: Rid }; answer: MenuItemRef[] };
    'plugin:menu|get': { args: { rid: Rid; id: string }; answer: MenuItemRef | null };
    'plugin:menu|popup': { args: { rid: Rid; window?: string; at?: Position }; answer: null };
    'plugin:menu|set_as_app_menu': { args: { rid: Rid }; answer: MenuItemRef | null };
    'plugin:menu|set_as_window_menu': { args: { rid: Rid; window?: string }; answer: MenuItemRef | null };
    'plugin:menu|set_as_help_menu_for_nsapp': { args: { rid: Rid }; answer: never };
    'plugin:menu|set_as_windows_menu_for_nsapp': { args: { rid: Rid }; answer: never };
    'plugin:menu|text': { args: { rid: Rid }; answer: string };
    'plugin:menu|set_text': { args: { rid: Rid; text: string }; answer: null };
    'plugin:menu|is_enabled': { args: { rid: Rid }; answer: boolean };
    'plugin:menu|set_enabled': { args: { rid: Rid; enabled: boolean }; answer: null };
    'plugin:menu|set_accelerator': { args: { rid: Rid; accelerator: string | null }; answer: null };
    'plugin:menu|is_checked': { args: { rid: Rid }; answer: boolean };
    'plugin:menu|set_checked': { args: { rid: Rid; checked: boolean }; answer: null };
    'plugin:menu|set_icon': { args: { rid: Rid; icon: Rid | null }; answer: null };

    // Granted, but no tray service is registered: each fails with "plugin tray not found".
    'plugin:tray|new': { args: { options: Record<string, unknown> }; answer: never };
    'plugin:tray|get_by_id': { args: { id: string }; answer: never };
    'plugin:tray|remove_by_id': { args: { id: string }; answer: never };
    'plugin:tray|set_icon': { args: { rid: Rid; icon: unknown }; answer: never };
    'plugin:tray|set_icon_as_template': { args: { rid: Rid; asTemplate: boolean }; answer: never };
    'plugin:tray|set_icon_with_as_template': { args: { rid: Rid; icon: unknown; asTemplate: boolean }; answer: never };
    'plugin:tray|set_menu': { args: { rid: Rid; menu: [Rid, MenuItemKind] | null }; answer: never };
    'plugin:tray|set_show_menu_on_left_click': { args: { rid: Rid; onLeft: boolean }; answer: never };
    'plugin:tray|set_temp_dir_path': { args: { rid: Rid; path: string | null }; answer: never };
    'plugin:tray|set_title': { args: { rid: Rid; title: string | null }; answer: never };
    'plugin:tray|set_tooltip': { args: { rid: Rid; tooltip: string | null }; answer: never };
    'plugin:tray|set_visible': { args: { rid: Rid; visible: boolean }; answer: never };
  }
  // What follows the command's name in `core.invoke`: the arguments may be left out only when the
  // command needs no key.
  type InvokeRest<K extends keyof Commands> = {} extends Commands[K]['args'] ? [args?: Commands[K]['args'], options?: InvokeOptions] : [args: Commands[K]['args'], options?: InvokeOptions];
  // `core.invoke` without the table's checks: any name, any arguments, an answer of the caller's
  // choosing. Only by an explicit cast, e.g. `(core.invoke as Bridge.RawInvoke)('my_command')`.
  type RawInvoke = <T = unknown>(cmd: string, args?: InvokeArgs, options?: InvokeOptions) => Promise<T>;
  // The commands that the API can call but that the shell refuses with
  // "Command <name> not allowed by ACL".
  type RefusedCommand = `plugin:window|${
    | 'center' | 'close' | 'create' | 'destroy' | 'hide' | 'show' | 'maximize' | 'minimize'
    | 'unmaximize' | 'unminimize' | 'toggle_maximize' | 'set_focus' | 'start_dragging'
    | 'request_user_attention' | 'set_always_on_bottom' | 'set_always_on_top'
    | 'set_background_color' | 'set_badge_count' | 'set_badge_label' | 'set_closable'
    | 'set_content_protected' | 'set_cursor_grab' | 'set_cursor_icon' | 'set_cursor_position'
    | 'set_cursor_visible' | 'set_decorations' | 'set_effects' | 'set_enabled' | 'set_focusable'
    | 'set_fullscreen' | 'set_icon' | 'set_ignore_cursor_events' | 'set_max_size'
    | 'set_maximizable' | 'set_min_size' | 'set_minimizable' | 'set_overlay_icon' | 'set_position'
    | 'set_progress_bar' | 'set_resizable' | 'set_shadow' | 'set_simple_fullscreen' | 'set_size'
    | 'set_size_constraints' | 'set_skip_taskbar' | 'set_theme' | 'set_title'
    | 'set_title_bar_style' | 'set_visible_on_all_workspaces' | 'start_resize_dragging'}`
    | `plugin:webview|${
    | 'clear_all_browsing_data' | 'create_webview' | 'create_webview_window' | 'reparent'
    | 'set_webview_auto_resize' | 'set_webview_background_color' | 'set_webview_focus'
    | 'set_webview_position' | 'set_webview_size' | 'set_webview_zoom' | 'webview_close'
    | 'webview_hide' | 'webview_show'}`
    | `plugin:app|${
    | 'app_hide' | 'app_show' | 'default_window_icon' | 'fetch_data_store_identifiers'
    | 'remove_data_store' | 'set_app_theme' | 'set_dock_visibility'}`;

  // The type of `__BRIDGE__`: the namespaces below, none of them and none of their members
  // assignable.
  type Api = { readonly [Name in keyof typeof Bridge]: Readonly<(typeof Bridge)[Name]> };

  // ---- The namespaces of __BRIDGE__

  namespace core {
    function invoke<K extends keyof Commands>(cmd: K, ...rest: InvokeRest<K>): Promise<Commands[K]['answer']>;
    function transformCallback<T = unknown>(callback?: (response: T) => void, once?: boolean): number;
    function convertFileSrc(filePath: string, protocol?: string): string;
    function isBridge(): boolean;
    function addPluginListener<T = unknown>(plugin: string, event: string, handler: (payload: T) => void): Promise<PluginListener>;
    function checkPermissions<T = unknown>(plugin: string): Promise<T>;
    function requestPermissions<T = unknown>(plugin: string): Promise<T>;
    const SERIALIZE_TO_IPC_FN: '__BRIDGE_TO_IPC_KEY__';
    class Channel<T = unknown> {
      constructor(onmessage?: (message: T) => void);
      get id(): number;
      get onmessage(): (message: T) => void;
      set onmessage(handler: (message: T) => void);
      __BRIDGE_TO_IPC_KEY__(): string;
      toJSON(): string;
    }
    class PluginListener {
      constructor(plugin: string, event: string, channelId: number);
      readonly plugin: string;
      readonly event: string;
      readonly channelId: number;
      unregister(): Promise<void>;
    }
    class Resource {
      constructor(rid: Rid);
      get rid(): Rid;
      close(): Promise<void>;
    }
  }

  namespace event {
    function listen<T = unknown>(event: string, handler: EventCallback<T>, options?: { target?: string | EventTarget }): Promise<UnlistenFn>;
    function once<T = unknown>(event: string, handler: EventCallback<T>, options?: { target?: string | EventTarget }): Promise<UnlistenFn>;
    function emit(event: string, payload?: unknown): Promise<void>;
    function emitTo(target: string | EventTarget, event: string, payload?: unknown): Promise<void>;
    const BridgeEvent: {
      readonly WINDOW_RESIZED: 'bridge://resize';
      readonly WINDOW_MOVED: 'bridge://move';
      readonly WINDOW_CLOSE_REQUESTED: 'bridge://close-requested';
      readonly WINDOW_DESTROYED: 'bridge://destroyed';
      readonly WINDOW_FOCUS: 'bridge://focus';
      readonly WINDOW_BLUR: 'bridge://blur';
      readonly WINDOW_SCALE_FACTOR_CHANGED: 'bridge://scale-change';
      readonly WINDOW_THEME_CHANGED: 'bridge://theme-changed';
      readonly WINDOW_CREATED: 'bridge://window-created';
      readonly WEBVIEW_CREATED: 'bridge://webview-created';
      readonly DRAG_ENTER: 'bridge://drag-enter';
      readonly DRAG_OVER: 'bridge://drag-over';
      readonly DRAG_DROP: 'bridge://drag-drop';
      readonly DRAG_LEAVE: 'bridge://drag-leave';
      readonly SUSPENDED: 'bridge://suspended';
      readonly RESUMED: 'bridge://resumed';
      readonly CREATED: 'bridge://created';
      readonly ERROR: 'bridge://error';
    };
  }

  namespace dpi {
    class LogicalSize {
      constructor(width: number | Size, height?: number);
      readonly type: 'Logical';
      readonly width: number;
      readonly height: number;
      toPhysical(scaleFactor: number): PhysicalSize;
      toJSON(): { type: 'Logical'; width: number; height: number };
    }
    class PhysicalSize {
      constructor(width: number | Size, height?: number);
      readonly type: 'Physical';
      readonly width: number;
      readonly height: number;
      toLogical(scaleFactor: number): LogicalSize;
      toJSON(): { type: 'Physical'; width: number; height: number };
    }
    class LogicalPosition {
      constructor(x: number | Position, y?: number);
      readonly type: 'Logical';
      readonly x: number;
      readonly y: number;
      toPhysical(scaleFactor: number): PhysicalPosition;
      toJSON(): { type: 'Logical'; x: number; y: number };
    }
    class PhysicalPosition {
      constructor(x: number | Position, y?: number);
      readonly type: 'Physical';
      readonly x: number;
      readonly y: number;
      toLogical(scaleFactor: number): LogicalPosition;
      toJSON(): { type: 'Physical'; x: number; y: number };
    }
  }

  namespace image {
    function transformImage(image: ImageLike | null | undefined): Rid | string | number[] | null;
    class Image extends core.Resource {
      constructor(rid: Rid);
      static new(rgba: Uint8Array | ArrayBuffer | number[], width: number, height: number): Promise<Image>;
      static fromBytes(bytes: Uint8Array | ArrayBuffer | number[]): Promise<Image>;
      static fromPath(path: string): Promise<Image>;
      rgba(): Promise<Uint8Array>;
      size(): Promise<Size>;
    }
  }

  namespace window {
    function getCurrentWindow(): Window;
    function getAllWindows(): Promise<Window[]>;
    function currentMonitor(): Promise<Monitor | null>;
    function primaryMonitor(): Promise<Monitor | null>;
    function monitorFromPoint(x: number, y: number): Promise<Monitor | null>;
    function availableMonitors(): Promise<Monitor[]>;
    function cursorPosition(): Promise<dpi.PhysicalPosition>;
    class Window {
      // Without `skip`, asks the shell to create the window (refused here; the window's
      // listeners of "bridge://error" hear the refusal).
      constructor(label: string, options?: { skip?: boolean; [option: string]: unknown });
      readonly label: string;
      static getByLabel(label: string): Promise<Window | null>;
      static getCurrent(): Window;
      static getAll(): Promise<Window[]>;
      listen<T = unknown>(event: string, handler: EventCallback<T>): Promise<UnlistenFn>;
      once<T = unknown>(event: string, handler: EventCallback<T>): Promise<UnlistenFn>;
      emit(event: string, payload?: unknown): Promise<void>;
      emitTo(target: string | EventTarget, event: string, payload?: unknown): Promise<void>;
      scaleFactor(): Promise<number>;
      innerPosition(): Promise<dpi.PhysicalPosition>;
      outerPosition(): Promise<dpi.PhysicalPosition>;
      innerSize(): Promise<dpi.PhysicalSize>;
      outerSize(): Promise<dpi.PhysicalSize>;
      isFullscreen(): Promise<boolean>;
      isMinimized(): Promise<boolean>;
      isMaximized(): Promise<boolean>;
      isFocused(): Promise<boolean>;
      isDecorated(): Promise<boolean>;
      isResizable(): Promise<boolean>;
      isMaximizable(): Promise<boolean>;
      isMinimizable(): Promise<boolean>;
      isClosable(): Promise<boolean>;
      isVisible(): Promise<boolean>;
      isEnabled(): Promise<boolean>;
      isAlwaysOnTop(): Promise<boolean>;
      title(): Promise<string>;
      theme(): Promise<Theme | null>;
      activityName(): Promise<string | null>;
      sceneIdentifier(): Promise<string | null>;
      // The close handler runs first; unless it calls preventDefault(), the window is destroyed,
      // which here ends the program (destroy is refused, so quit_app is called instead).
      onCloseRequested(handler: (event: CloseRequestedEvent) => void | Promise<void>): Promise<UnlistenFn>;
      onResized(handler: EventCallback<dpi.PhysicalSize>): Promise<UnlistenFn>;
      onMoved(handler: EventCallback<dpi.PhysicalPosition>): Promise<UnlistenFn>;
      onFocusChanged(handler: EventCallback<boolean>): Promise<UnlistenFn>;
      onScaleChanged(handler: EventCallback<{ scaleFactor: number; size: dpi.PhysicalSize }>): Promise<UnlistenFn>;
      onThemeChanged(handler: EventCallback<Theme>): Promise<UnlistenFn>;
      onDragDropEvent(handler: EventCallback<DragDropEvent>): Promise<UnlistenFn>;
      // Refused by this shell: the page changes the window only through save_settings and
      // ends the program through quit_app.
      center(): Promise<void>;
      close(): Promise<void>;
      destroy(): Promise<void>;
      hide(): Promise<void>;
      show(): Promise<void>;
      maximize(): Promise<void>;
      minimize(): Promise<void>;
      unmaximize(): Promise<void>;
      unminimize(): Promise<void>;
      toggleMaximize(): Promise<void>;
      setFocus(): Promise<void>;
      startDragging(): Promise<void>;
      requestUserAttention(type: unknown): Promise<void>;
      setAlwaysOnBottom(value: boolean): Promise<void>;
      setAlwaysOnTop(value: boolean): Promise<void>;
      setBackgroundColor(value: unknown): Promise<void>;
      setBadgeCount(value?: number): Promise<void>;
      setBadgeLabel(value?: string): Promise<void>;
      setClosable(value: boolean): Promise<void>;
      setContentProtected(value: boolean): Promise<void>;
      setCursorGrab(value: boolean): Promise<void>;
      setCursorIcon(value: string): Promise<void>;
      setCursorPosition(value: dpi.LogicalPosition | dpi.PhysicalPosition): Promise<void>;
      setCursorVisible(value: boolean): Promise<void>;
      setDecorations(value: boolean): Promise<void>;
      setEffects(value: unknown): Promise<void>;
      setEnabled(value: boolean): Promise<void>;
      setFocusable(value: boolean): Promise<void>;
      setFullscreen(value: boolean): Promise<void>;
      setIcon(value: ImageLike): Promise<void>;
      setIgnoreCursorEvents(value: boolean): Promise<void>;
      setMaxSize(value?: dpi.LogicalSize | dpi.PhysicalSize | null): Promise<void>;
      setMaximizable(value: boolean): Promise<void>;
      setMinSize(value?: dpi.LogicalSize | dpi.PhysicalSize | null): Promise<void>;
      setMinimizable(value: boolean): Promise<void>;
      setOverlayIcon(value?: ImageLike): Promise<void>;
      setPosition(value: dpi.LogicalPosition | dpi.PhysicalPosition): Promise<void>;
      setProgressBar(value: unknown): Promise<void>;
      setResizable(value: boolean): Promise<void>;
      setShadow(value: boolean): Promise<void>;
      setSimpleFullscreen(value: boolean): Promise<void>;
      setSize(value: dpi.LogicalSize | dpi.PhysicalSize): Promise<void>;
      setSizeConstraints(value: unknown): Promise<void>;
      setSkipTaskbar(value: boolean): Promise<void>;
      setTheme(value?: Theme | null): Promise<void>;
      setTitle(value: string): Promise<void>;
      setTitleBarStyle(value: string): Promise<void>;
      setVisibleOnAllWorkspaces(value: boolean): Promise<void>;
      startResizeDragging(value: string): Promise<void>;
    }
  }

  namespace webview {
    function getCurrentWebview(): Webview;
    function getAllWebviews(): Promise<Webview[]>;
    class Webview {
      // Without `skip`, asks the shell to create the web view (refused here).
      constructor(window: window.Window, label: string, options?: { skip?: boolean; [option: string]: unknown });
      readonly window: window.Window;
      readonly label: string;
      static getByLabel(label: string): Promise<Webview | null>;
      static getCurrent(): Webview;
      static getAll(): Promise<Webview[]>;
      listen<T = unknown>(event: string, handler: EventCallback<T>): Promise<UnlistenFn>;
      once<T = unknown>(event: string, handler: EventCallback<T>): Promise<UnlistenFn>;
      emit(event: string, payload?: unknown): Promise<void>;
      emitTo(target: string | EventTarget, event: string, payload?: unknown): Promise<void>;
      position(): Promise<dpi.PhysicalPosition>;
      size(): Promise<dpi.PhysicalSize>;
      onDragDropEvent(handler: EventCallback<DragDropEvent>): Promise<UnlistenFn>;
      // Refused by this shell.
      close(): Promise<void>;
      hide(): Promise<void>;
      show(): Promise<void>;
      setFocus(): Promise<void>;
      clearAllBrowsingData(): Promise<void>;
      setSize(value: dpi.LogicalSize | dpi.PhysicalSize): Promise<void>;
      setPosition(value: dpi.LogicalPosition | dpi.PhysicalPosition): Promise<void>;
      setAutoResize(value: boolean): Promise<void>;
      setZoom(value: number): Promise<void>;
      setBackgroundColor(value: unknown): Promise<void>;
      reparent(window: window.Window | string): Promise<void>;
    }
  }

  namespace webviewWindow {
    function getCurrentWebviewWindow(): WebviewWindow;
    function getAllWebviewWindows(): Promise<WebviewWindow[]>;
    class WebviewWindow extends window.Window {
      // Without `skip`, asks the shell to create the window and its web view (refused here).
      constructor(label: string, options?: { skip?: boolean; [option: string]: unknown });
      static getByLabel(label: string): Promise<WebviewWindow | null>;
      static getCurrent(): WebviewWindow;
      static getAll(): Promise<WebviewWindow[]>;
      position(): Promise<dpi.PhysicalPosition>;
      size(): Promise<dpi.PhysicalSize>;
      // Refused by this shell.
      setZoom(value: number): Promise<void>;
      clearAllBrowsingData(): Promise<void>;
      reparent(window: window.Window | string): Promise<void>;
    }
  }

  namespace app {
    function getName(): Promise<string>;
    function getVersion(): Promise<string>;
    function getIdentifier(): Promise<string>;
    function getBundleType(): Promise<string>;
    function getBridgeVersion(): Promise<string>;
    function supportsMultipleWindows(): Promise<boolean>;
    // Refused by this shell.
    function show(): Promise<void>;
    function hide(): Promise<void>;
    function defaultWindowIcon(): Promise<image.Image | null>;
    function fetchDataStoreIdentifiers(): Promise<string[]>;
    function removeDataStore(identifier: string): Promise<void>;
    function setTheme(theme?: Theme | null): Promise<void>;
    function setDockVisibility(visible: boolean): Promise<void>;
  }

  namespace menu {
    class MenuItemBase extends core.Resource {
      constructor(rid: Rid, id: string, kind: MenuItemKind);
      get id(): string;
      get kind(): MenuItemKind;
    }
    class MenuItem extends MenuItemBase {
      constructor(rid: Rid, id: string);
      static new(options?: MenuItemOptions): Promise<MenuItem>;
      text(): Promise<string>;
      setText(text: string): Promise<void>;
      isEnabled(): Promise<boolean>;
      setEnabled(enabled: boolean): Promise<void>;
      setAccelerator(accelerator?: string | null): Promise<void>;
    }
    class CheckMenuItem extends MenuItemBase {
      constructor(rid: Rid, id: string);
      static new(options?: MenuItemOptions): Promise<CheckMenuItem>;
      text(): Promise<string>;
      setText(text: string): Promise<void>;
      isEnabled(): Promise<boolean>;
      setEnabled(enabled: boolean): Promise<void>;
      setAccelerator(accelerator?: string | null): Promise<void>;
      isChecked(): Promise<boolean>;
      setChecked(checked: boolean): Promise<void>;
    }
    class IconMenuItem extends MenuItemBase {
      constructor(rid: Rid, id: string);
      static new(options?: MenuItemOptions): Promise<IconMenuItem>;
      text(): Promise<string>;
      setText(text: string): Promise<void>;
      isEnabled(): Promise<boolean>;
      setEnabled(enabled: boolean): Promise<void>;
      setAccelerator(accelerator?: string | null): Promise<void>;
      setIcon(icon: image.Image | null): Promise<void>;
    }
    // An item whose action the shell knows: options {item: 'Separator' | 'Copy' | 'Cut' |
    // 'Paste' | 'SelectAll' | 'Undo' | 'Redo' | 'CloseWindow' | 'Quit'}.
    class PredefinedMenuItem extends MenuItemBase {
      constructor(rid: Rid, id: string);
      static new(options?: MenuItemOptions): Promise<PredefinedMenuItem>;
      text(): Promise<string>;
      setText(text: string): Promise<void>;
    }
    class Submenu extends MenuItemBase {
      constructor(rid: Rid, id: string);
      static new(options?: MenuItemOptions): Promise<Submenu>;
      text(): Promise<string>;
      setText(text: string): Promise<void>;
      isEnabled(): Promise<boolean>;
      setEnabled(enabled: boolean): Promise<void>;
      append(items: MenuItemBase | MenuItemOptions | Array<MenuItemBase | MenuItemOptions>): Promise<void>;
      prepend(items: MenuItemBase | MenuItemOptions | Array<MenuItemBase | MenuItemOptions>): Promise<void>;
      insert(items: MenuItemBase | MenuItemOptions | Array<MenuItemBase | MenuItemOptions>, position: number): Promise<void>;
      remove(item: MenuItemBase): Promise<void>;
      removeAt(position: number): Promise<MenuItemBase | null>;
      items(): Promise<Array<MenuItemBase | null>>;
      get(id: string): Promise<MenuItemBase | null>;
      popup(at?: Position | null, window?: window.Window): Promise<void>;
      setAsWindowsMenuForNSApp(): Promise<void>;
      setAsHelpMenuForNSApp(): Promise<void>;
    }
    class Menu extends MenuItemBase {
      constructor(rid: Rid, id: string);
      static new(options?: MenuItemOptions): Promise<Menu>;
      static default(): Promise<Menu>;
      append(items: MenuItemBase | MenuItemOptions | Array<MenuItemBase | MenuItemOptions>): Promise<void>;
      prepend(items: MenuItemBase | MenuItemOptions | Array<MenuItemBase | MenuItemOptions>): Promise<void>;
      insert(items: MenuItemBase | MenuItemOptions | Array<MenuItemBase | MenuItemOptions>, position: number): Promise<void>;
      remove(item: MenuItemBase): Promise<void>;
      removeAt(position: number): Promise<MenuItemBase | null>;
      items(): Promise<Array<MenuItemBase | null>>;
      get(id: string): Promise<MenuItemBase | null>;
      popup(at?: Position | null, window?: window.Window): Promise<void>;
      setAsAppMenu(): Promise<MenuItemBase | null>;
      setAsWindowMenu(window?: window.Window): Promise<MenuItemBase | null>;
    }
  }

  namespace path {
    function sep(): string;
    function delimiter(): string;
    function basename(path: string, ext?: string): Promise<string>;
    function dirname(path: string): Promise<string>;
    function extname(path: string): Promise<string>;
    function isAbsolute(path: string): Promise<boolean>;
    function join(...paths: string[]): Promise<string>;
    function normalize(path: string): Promise<string>;
    function resolve(...paths: string[]): Promise<string>;
    function homeDir(): Promise<string>;
    function configDir(): Promise<string>;
    function dataDir(): Promise<string>;
    function localDataDir(): Promise<string>;
    function cacheDir(): Promise<string>;
    function runtimeDir(): Promise<string>;
    function desktopDir(): Promise<string>;
    function documentDir(): Promise<string>;
    function downloadDir(): Promise<string>;
    function pictureDir(): Promise<string>;
    function audioDir(): Promise<string>;
    function videoDir(): Promise<string>;
    function publicDir(): Promise<string>;
    function templateDir(): Promise<string>;
    function tempDir(): Promise<string>;
    function appConfigDir(): Promise<string>;
    function appDataDir(): Promise<string>;
    function appLocalDataDir(): Promise<string>;
    function appCacheDir(): Promise<string>;
    function appLogDir(): Promise<string>;
    const BaseDirectory: {
      readonly Home: 'home';
      readonly Config: 'config';
      readonly Data: 'data';
      readonly LocalData: 'localData';
      readonly Cache: 'cache';
      readonly Runtime: 'runtime';
      readonly Desktop: 'desktop';
      readonly Document: 'documents';
      readonly Download: 'downloads';
      readonly Picture: 'pictures';
      readonly Audio: 'music';
      readonly Video: 'videos';
      readonly Public: 'public';
      readonly Template: 'templates';
      readonly Temp: 'temp';
      readonly AppConfig: 'appConfig';
      readonly AppData: 'appData';
      readonly AppLocalData: 'appLocalData';
      readonly AppCache: 'appCache';
      readonly AppLog: 'appLog';
    };
  }

  // This shell registers no tray service: every call rejects with "plugin tray not found".
  namespace tray {
    class TrayIcon extends core.Resource {
      constructor(rid: Rid, id: string);
      readonly id: string;
      static new(options?: { id?: string; icon?: ImageLike; menu?: menu.Menu; tooltip?: string; title?: string; action?: (event: unknown) => void; [option: string]: unknown }): Promise<TrayIcon>;
      static getById(id: string): Promise<TrayIcon | null>;
      static removeById(id: string): Promise<void>;
      setIcon(icon: ImageLike | null): Promise<void>;
      setIconAsTemplate(asTemplate: boolean): Promise<void>;
      setIconWithAsTemplate(icon: ImageLike | null, asTemplate: boolean): Promise<void>;
      setMenu(menu: menu.Menu | null): Promise<void>;
      setShowMenuOnLeftClick(onLeft: boolean): Promise<void>;
      setTempDirPath(path: string | null): Promise<void>;
      setTitle(title: string | null): Promise<void>;
      setTooltip(tooltip: string | null): Promise<void>;
      setVisible(visible: boolean): Promise<void>;
    }
  }

  // Test doubles for a page's own tests: they answer in the page and send nothing to the shell.
  // They take effect for the calls made through __BRIDGE__.
  namespace mocks {
    function mockIPC(handler: (cmd: string, args: unknown, options?: InvokeOptions) => unknown, options?: { shouldMockEvents?: boolean }): void;
    function mockWindows(current: string, ...additionalWindows: string[]): void;
    function mockConvertFileSrc(osName: string): void;
    function clearMocks(): void;
  }
}

// The page globals exist only in the shell, and none of them is writable or configurable: a
// page script that declares one of these names at its top level (`let ipc`, `function ipc() {}`)
// does not run at all there.
interface Window {
  readonly __BRIDGE__: Bridge.Api;
  // true in the shell, absent elsewhere: `window.isBridge === true` tells a page where it runs.
  readonly isBridge?: true;
  // The door of the bridge's own scripts to the shell; pages call `core.invoke` instead.
  readonly ipc?: { readonly postMessage: (message: unknown) => void };
}
declare const __BRIDGE__: Bridge.Api;
declare const isBridge: true;
declare const ipc: { readonly postMessage: (message: unknown) => void };
