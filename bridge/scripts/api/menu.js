// `menu`: native menus held by the shell as resources, named by resource id. The shell itself
// creates no menu.
api.menu = (function () {
  const { Channel, Resource } = api.core
  const { transformImage } = api.image

  // Turns the page's options into the service's: nested items become resource ids or item
  // descriptions {kind, ...options}, images become resource ids, and every `action` is noted by
  // item id so that one page channel can serve all the items made by one call.
  function toDescription(options, actions, nextId) {
    const { action, icon, items, kind, ...rest } = options || {}
    const description = { ...rest }
    if (kind !== undefined) description.kind = kind
    if (icon !== undefined) description.icon = transformImage(icon)
    if (typeof action === 'function') {
      if (description.id === undefined) description.id = nextId()
      actions.set(description.id, action)
    }
    if (items !== undefined) {
      description.items = items.map((item) =>
        item instanceof MenuItemBase
          ? item.rid
          : toDescription({ kind: item.items ? 'Submenu' : 'MenuItem', ...item }, actions, nextId)
      )
    }
    return description
  }

  let generatedIds = 0
  function nextId() {
    generatedIds++
    return `item-${generatedIds}`
  }

  // The arguments of a call that makes items, with the page channel their actions go through.
  function withHandler(args, actions) {
    if (actions.size > 0) {
      args.handler = new Channel((id) => {
        const action = actions.get(id)
        if (action) action(id)
      })
    }
    return args
  }

  async function create(Kind, kind, options) {
    const actions = new Map()
    const description = toDescription(options, actions, nextId)
    const { rid, id } = await invoke('plugin:menu|new', withHandler({ kind, options: description }, actions))
    return new Kind(rid, id)
  }

  function toItems(items, handlerActions) {
    return [].concat(items).map((item) =>
      item instanceof MenuItemBase
        ? item.rid
        : toDescription({ kind: item.items ? 'Submenu' : 'MenuItem', ...item }, handlerActions, nextId)
    )
  }

  class MenuItemBase extends Resource {
    #id
    #kind

    constructor(rid, id, kind) {
      super(rid)
      this.#id = id
      this.#kind = kind
    }

    get id() {
      return this.#id
    }

    get kind() {
      return this.#kind
    }
  }

  function itemFromRef(ref) {
    if (!ref || ref.rid === null || ref.rid === undefined) {
      return null
    }
    const Kind = {
      Menu,
      Submenu,
      MenuItem,
      Predefined: PredefinedMenuItem,
      Check: CheckMenuItem,
      Icon: IconMenuItem
    }[ref.kind]
    return Kind ? new Kind(ref.rid, ref.id) : null
  }

  const methods = {
    text() {
      return invoke('plugin:menu|text', { rid: this.rid })
    },
    setText(text) {
      return invoke('plugin:menu|set_text', { rid: this.rid, text })
    },
    isEnabled() {
      return invoke('plugin:menu|is_enabled', { rid: this.rid })
    },
    setEnabled(enabled) {
      return invoke('plugin:menu|set_enabled', { rid: this.rid, enabled })
    },
    setAccelerator(accelerator) {
      return invoke('plugin:menu|set_accelerator', {
        rid: this.rid,
        accelerator: accelerator === undefined ? null : accelerator
      })
    },
    isChecked() {
      return invoke('plugin:menu|is_checked', { rid: this.rid })
    },
    setChecked(checked) {
      return invoke('plugin:menu|set_checked', { rid: this.rid, checked })
    },
    setIcon(icon) {
      return invoke('plugin:menu|set_icon', { rid: this.rid, icon: transformImage(icon) })
    },
    // Items are existing items or options of new ones ({text, action, ...}).
    append(items) {
      const actions = new Map()
      return invoke('plugin:menu|append', withHandler({ rid: this.rid, items: toItems(items, actions) }, actions))
    },
    prepend(items) {
      const actions = new Map()
      return invoke('plugin:menu|prepend', withHandler({ rid: this.rid, items: toItems(items, actions) }, actions))
    },
    insert(items, position) {
      const actions = new Map()
      return invoke(
        'plugin:menu|insert',
        withHandler({ rid: this.rid, items: toItems(items, actions), position }, actions)
      )
    },
    remove(item) {
      return invoke('plugin:menu|remove', { rid: this.rid, item: item.rid })
    },
    async removeAt(position) {
      return itemFromRef(await invoke('plugin:menu|remove_at', { rid: this.rid, position }))
    },
    async items() {
      return (await invoke('plugin:menu|items', { rid: this.rid })).map(itemFromRef)
    },
    async get(id) {
      return itemFromRef(await invoke('plugin:menu|get', { rid: this.rid, id }))
    },
    // At the pointer unless `at` (physical pixels from the web view's top-left) is given.
    popup(at, window) {
      const args = { rid: this.rid }
      if (at) args.at = { x: at.x, y: at.y }
      if (window) args.window = window.label
      return invoke('plugin:menu|popup', args)
    }
  }

  function give(Kind, names) {
    for (const name of names) {
      Object.defineProperty(Kind.prototype, name, {
        value: methods[name],
        writable: true,
        configurable: true
      })
    }
  }

  const textual = ['text', 'setText', 'isEnabled', 'setEnabled']
  const container = ['append', 'prepend', 'insert', 'remove', 'removeAt', 'items', 'get', 'popup']

  class MenuItem extends MenuItemBase {
    constructor(rid, id) {
      super(rid, id, 'MenuItem')
    }

    static new(options) {
      return create(MenuItem, 'MenuItem', options)
    }
  }
  give(MenuItem, [...textual, 'setAccelerator'])

  class CheckMenuItem extends MenuItemBase {
    constructor(rid, id) {
      super(rid, id, 'Check')
    }

    static new(options) {
      return create(CheckMenuItem, 'Check', options)
    }
  }
  give(CheckMenuItem, [...textual, 'setAccelerator', 'isChecked', 'setChecked'])

  class IconMenuItem extends MenuItemBase {
    constructor(rid, id) {
      super(rid, id, 'Icon')
    }

    static new(options) {
      return create(IconMenuItem, 'Icon', options)
    }
  }
  give(IconMenuItem, [...textual, 'setAccelerator', 'setIcon'])

  // An item whose action the shell knows: options {item: 'Copy' | 'Quit' | 'Separator' | ...}.
  class PredefinedMenuItem extends MenuItemBase {
    constructor(rid, id) {
      super(rid, id, 'Predefined')
    }

    static new(options) {
      return create(PredefinedMenuItem, 'Predefined', options)
    }
  }
  give(PredefinedMenuItem, ['text', 'setText'])

  class Submenu extends MenuItemBase {
    constructor(rid, id) {
      super(rid, id, 'Submenu')
    }

    static new(options) {
      return create(Submenu, 'Submenu', options)
    }

    setAsWindowsMenuForNSApp() {
      return invoke('plugin:menu|set_as_windows_menu_for_nsapp', { rid: this.rid })
    }

    setAsHelpMenuForNSApp() {
      return invoke('plugin:menu|set_as_help_menu_for_nsapp', { rid: this.rid })
    }
  }
  give(Submenu, [...textual, ...container])

  class Menu extends MenuItemBase {
    constructor(rid, id) {
      super(rid, id, 'Menu')
    }

    static new(options) {
      return create(Menu, 'Menu', options)
    }

    static async default() {
      const { rid, id } = await invoke('plugin:menu|create_default')
      return new Menu(rid, id)
    }

    // Both put the menu as the window's menu bar; each answers the menu it replaced, or null.
    async setAsAppMenu() {
      return itemFromRef(await invoke('plugin:menu|set_as_app_menu', { rid: this.rid }))
    }

    async setAsWindowMenu(window) {
      const args = { rid: this.rid }
      if (window) args.window = window.label
      return itemFromRef(await invoke('plugin:menu|set_as_window_menu', args))
    }
  }
  give(Menu, container)

  return {
    Menu,
    Submenu,
    MenuItem,
    CheckMenuItem,
    IconMenuItem,
    PredefinedMenuItem,
    MenuItemBase
  }
})()
