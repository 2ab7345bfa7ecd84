// Everything the page needs to invoke commands, set up in one function scope in this order.
;(function () {
  __TEMPLATE_freeze_prototype__
  __TEMPLATE_pattern_script__
  __TEMPLATE_ipc_script__
  __TEMPLATE_core_script__
  __TEMPLATE_event_initialization_script__
})()
