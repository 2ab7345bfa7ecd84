// Restores the order of a page channel's messages. The shell sends {message, index} with indices
// counted from 0, and finally {end: true, index: n} where n is the number of messages sent.
// Messages may arrive out of order (large ones take a detour through a fetch), so early ones wait
// until their predecessors were delivered, and the channel is released only after all n.
(function () {
  return function createChannelReceiver(deliver, release) {
    let nextIndex = 0
    let endIndex = null
    let released = false
    const pending = new Map()

    return function receive(data) {
      if (released || data == null) {
        return
      }
      if (data.end === true) {
        endIndex = data.index
      } else if (data.index === nextIndex) {
        nextIndex++
        deliver(data.message)
        while (pending.has(nextIndex)) {
          const message = pending.get(nextIndex)
          pending.delete(nextIndex)
          nextIndex++
          deliver(message)
        }
      } else if (data.index > nextIndex) {
        pending.set(data.index, data.message)
      }
      if (endIndex !== null && nextIndex >= endIndex) {
        released = true
        release()
      }
    }
  }
})()
