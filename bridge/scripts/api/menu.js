// `menu`: native menus held by the shell as resources. A menu or item is named by its resource
// id and its kind; the shell itself creates no menu.
api.menu = (function () {
  const { Channel, Resource } = api.core
  const { transformImage } = api.image

  function itemReference(item) {
    return item && item.rid !== undefined ? [item.rid, item.kind] : toItemOptions(item)
  }

  // Options of an item made together with its menu; nested items are given the same way.
  function toItemOptions(options) {
    const { action, icon, items, ...rest } = options || {}
    const out = { ...rest }
    if (typeof action === 'function') out.handler = new Channel(action)
    if (icon !== undefined) out.icon = transformImage(icon)
    if (items !== undefined) out.items = items.map(itemReference)
    return out
  }

  async function create(Kind, kind, options) {
    const [rid, id] = await invoke('plugin:menu|new', { kind, options: toItemOptions(options) })
    return new Kind(rid, id)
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

  // Items with a text that can be switched on and off.
  class TextItem extends MenuItemBase {
    text() {
      return invoke('plugin:menu|text', { rid: this.rid, kind: this.kind })
    }

    setText(text) {
      return invoke('plugin:menu|set_text', { rid: this.rid, kind: this.kind, text })
    }

    isEnabled() {
      return invoke('plugin:menu|is_enabled', { rid: this.rid, kind: this.kind })
    }

    setEnabled(enabled) {
      return invoke('plugin:menu|set_enabled', { rid: this.rid, kind: this.kind, enabled })
    }
  }

  class MenuItem extends TextItem {
    constructor(rid, id) {
      super(rid, id, 'MenuItem')
    }

    static new(options) {
      return create(MenuItem, 'MenuItem', options)
    }

    setAccelerator(accelerator) {
      return invoke('plugin:menu|set_accelerator', {
        rid: this.rid,
        kind: this.kind,
        accelerator: accelerator === undefined ? null : accelerator
      })
    }
  }

  class CheckMenuItem extends TextItem {
    constructor(rid, id) {
      super(rid, id, 'Check')
    }

    static new(options) {
      return create(CheckMenuItem, 'Check', options)
    }

    setAccelerator(accelerator) {
      return MenuItem.prototype.setAccelerator.call(this, accelerator)
    }

    isChecked() {
      return invoke('plugin:menu|is_checked', { rid: this.rid, kind: this.kind })
    }

    setChecked(checked) {
      return invoke('plugin:menu|set_checked', { rid: this.rid, kind: this.kind, checked })
    }
  }

  class IconMenuItem extends TextItem {
    constructor(rid, id) {
      super(rid, id, 'Icon')
    }

    static new(options) {
      return create(IconMenuItem, 'Icon', options)
    }

    setAccelerator(accelerator) {
      return MenuItem.prototype.setAccelerator.call(this, accelerator)
    }

    setIcon(icon) {
      return invoke('plugin:menu|set_icon', {
        rid: this.rid,
        kind: this.kind,
        icon: transformImage(icon)
      })
    }
  }

  class PredefinedMenuItem extends MenuItemBase {
    constructor(rid, id) {
      super(rid, id, 'Predefined')
    }

    static new(options) {
      return create(PredefinedMenuItem, 'Predefined', options)
    }

    text() {
      return TextItem.prototype.text.call(this)
    }

    setText(text) {
      return TextItem.prototype.setText.call(this, text)
    }
  }

  function itemFromAnswer(answer) {
    if (!answer) {
      return null
    }
    const [rid, kind, id] = answer
    const Kind = {
      Submenu,
      MenuItem,
      Predefined: PredefinedMenuItem,
      Check: CheckMenuItem,
      Icon: IconMenuItem
    }[kind]
    return Kind ? new Kind(rid, id) : null
  }

  // What menus and submenus share: the list of their items and the popup.
  function containerMethods(Container) {
    const methods = {
      append(items) {
        return invoke('plugin:menu|append', {
          rid: this.rid,
          kind: this.kind,
          items: [].concat(items).map(itemReference)
        })
      },
      prepend(items) {
        return invoke('plugin:menu|prepend', {
          rid: this.rid,
          kind: this.kind,
          items: [].concat(items).map(itemReference)
        })
      },
      insert(items, position) {
        return invoke('plugin:menu|insert', {
          rid: this.rid,
          kind: this.kind,
          items: [].concat(items).map(itemReference),
          position
        })
      },
      remove(item) {
        return invoke('plugin:menu|remove', {
          rid: this.rid,
          kind: this.kind,
          item: [item.rid, item.kind]
        })
      },
      async removeAt(position) {
        return itemFromAnswer(
          await invoke('plugin:menu|remove_at', { rid: this.rid, kind: this.kind, position })
        )
      },
      async items() {
        const answer = await invoke('plugin:menu|items', { rid: this.rid, kind: this.kind })
        return answer.map(itemFromAnswer)
      },
      async get(id) {
        return itemFromAnswer(
          await invoke('plugin:menu|get', { rid: this.rid, kind: this.kind, id })
        )
      },
      popup(at, window) {
        return invoke('plugin:menu|popup', {
          rid: this.rid,
          kind: this.kind,
          window: window ? window.label : null,
          at: at === undefined ? null : at
        })
      }
    }
    for (const [name, fn] of Object.entries(methods)) {
      Object.defineProperty(Container.prototype, name, {
        value: fn,
        writable: true,
        configurable: true
      })
    }
  }

  class Submenu extends TextItem {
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
  containerMethods(Submenu)

  class Menu extends MenuItemBase {
    constructor(rid, id) {
      super(rid, id, 'Menu')
    }

    static new(options) {
      return create(Menu, 'Menu', options)
    }

    static async default() {
      const [rid, id] = await invoke('plugin:menu|create_default')
      return new Menu(rid, id)
    }

    setAsAppMenu() {
      return invoke('plugin:menu|set_as_app_menu', { rid: this.rid })
    }

    setAsWindowMenu(window) {
      return invoke('plugin:menu|set_as_window_menu', {
        rid: this.rid,
        window: window ? window.label : currentLabels().window
      })
    }
  }
  containerMethods(Menu)

  return { Menu, Submenu, MenuItem, CheckMenuItem, IconMenuItem, PredefinedMenuItem, MenuItemBase }
})()
