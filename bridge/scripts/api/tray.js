// `tray`: tray icons. This shell registers no tray service, so every call fails with
// "plugin tray not found".
api.tray = (function () {
  const { Channel, Resource } = api.core
  const { transformImage } = api.image

  class TrayIcon extends Resource {
    constructor(rid, id) {
      super(rid)
      this.id = id
    }

    static async new(options = {}) {
      const { action, icon, menu, ...rest } = options
      const args = { ...rest }
      if (icon !== undefined) args.icon = transformImage(icon)
      if (menu !== undefined) args.menu = [menu.rid, menu.kind]
      if (typeof action === 'function') args.handler = new Channel(action)
      const [rid, id] = await invoke('plugin:tray|new', { options: args })
      return new TrayIcon(rid, id)
    }

    static async getById(id) {
      const rid = await invoke('plugin:tray|get_by_id', { id })
      return rid === null ? null : new TrayIcon(rid, id)
    }

    static removeById(id) {
      return invoke('plugin:tray|remove_by_id', { id })
    }

    setIcon(icon) {
      return invoke('plugin:tray|set_icon', { rid: this.rid, icon: transformImage(icon) })
    }

    setIconAsTemplate(asTemplate) {
      return invoke('plugin:tray|set_icon_as_template', { rid: this.rid, asTemplate })
    }

    setIconWithAsTemplate(icon, asTemplate) {
      return invoke('plugin:tray|set_icon_with_as_template', {
        rid: this.rid,
        icon: transformImage(icon),
        asTemplate
      })
    }

    setMenu(menu) {
      return invoke('plugin:tray|set_menu', {
        rid: this.rid,
        menu: menu ? [menu.rid, menu.kind] : null
      })
    }

    setShowMenuOnLeftClick(onLeft) {
      return invoke('plugin:tray|set_show_menu_on_left_click', { rid: this.rid, onLeft })
    }

    setTempDirPath(path) {
      return invoke('plugin:tray|set_temp_dir_path', { rid: this.rid, path })
    }

    setTitle(title) {
      return invoke('plugin:tray|set_title', { rid: this.rid, title })
    }

    setTooltip(tooltip) {
      return invoke('plugin:tray|set_tooltip', { rid: this.rid, tooltip })
    }

    setVisible(visible) {
      return invoke('plugin:tray|set_visible', { rid: this.rid, visible })
    }
  }

  return { TrayIcon }
})()
