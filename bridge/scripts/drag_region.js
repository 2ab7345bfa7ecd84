// Lets page elements act as the window's title bar. An element marked data-bridge-drag-region
// starts a window drag on a mousedown of the primary button, and the second click of a double
// click maximises or restores the window. The walk goes up the event's composed path (so that it
// reaches out of shadow trees) and stops at the first element that decides.
const attribute = 'data-bridge-drag-region'
const clickableTags = ['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL', 'SUMMARY']
const clickableRoles = ['button', 'link', 'menuitem', 'tab', 'checkbox', 'radio', 'switch', 'option']

function isClickable(element) {
  if (clickableTags.includes(String(element.tagName).toUpperCase())) {
    return true
  }
  const editable = element.getAttribute('contenteditable')
  if (editable !== null && editable.toLowerCase() !== 'false') {
    return true
  }
  const tabindex = element.getAttribute('tabindex')
  if (tabindex !== null && tabindex !== '-1') {
    return true
  }
  const role = element.getAttribute('role')
  return role !== null && clickableRoles.includes(role.trim().toLowerCase())
}

// Whether a mousedown on `event.target` drags the window.
function startsDrag(event) {
  const path = typeof event.composedPath === 'function' ? event.composedPath() : []
  for (const node of path) {
    if (!node || node.nodeType !== 1) {
      continue
    }
    const value = node.getAttribute(attribute)
    if (value === null) {
      if (isClickable(node)) {
        return false
      }
      continue
    }
    if (value === 'deep') {
      return true
    }
    if (value === '' || value === 'true') {
      return node === event.target
    }
    // "false", and any value this script does not know, keep the window where it is.
    return false
  }
  return false
}

document.addEventListener('mousedown', function (event) {
  if (event.button !== 0 || (event.detail !== 1 && event.detail !== 2)) {
    return
  }
  if (!startsDrag(event)) {
    return
  }
  event.preventDefault()
  event.stopImmediatePropagation()
  const internals = window.__BRIDGE_INTERNALS__
  const command =
    event.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging'
  // This shell refuses start_dragging; a refusal is expected and not the page's concern.
  internals
    .invoke(command, { label: internals.metadata.currentWindow.label })
    .catch(function () {})
})
