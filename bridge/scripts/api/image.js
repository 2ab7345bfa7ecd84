// `image`: images that the shell holds as resources.
api.image = (function () {
  const { Resource } = api.core

  // Also true of a buffer made in another frame, which instanceof would miss.
  function isArrayBuffer(value) {
    return Object.prototype.toString.call(value) === '[object ArrayBuffer]'
  }

  function toByteArray(bytes) {
    if (isArrayBuffer(bytes)) {
      return Array.from(new Uint8Array(bytes))
    }
    if (ArrayBuffer.isView(bytes)) {
      return Array.from(new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength))
    }
    return Array.from(bytes)
  }

  class Image extends Resource {
    constructor(rid) {
      super(rid)
    }

    static async new(rgba, width, height) {
      return new Image(
        await invoke('plugin:image|new', { rgba: toByteArray(rgba), width, height })
      )
    }

    static async fromBytes(bytes) {
      return new Image(await invoke('plugin:image|from_bytes', { bytes: toByteArray(bytes) }))
    }

    static async fromPath(path) {
      return new Image(await invoke('plugin:image|from_path', { path }))
    }

    // The pixels, 8-bit red, green, blue and alpha, row by row from the top.
    async rgba() {
      const answer = await invoke('plugin:image|rgba', { rid: this.rid })
      return isArrayBuffer(answer) ? new Uint8Array(answer) : Uint8Array.from(answer)
    }

    size() {
      return invoke('plugin:image|size', { rid: this.rid })
    }
  }

  // What a command taking an image gets: the resource id of an Image, the text of a path, or
  // the bytes of an encoded image as numbers.
  function transformImage(image) {
    if (image === null || image === undefined) {
      return null
    }
    if (image instanceof Resource) {
      return image.rid
    }
    if (typeof image === 'string') {
      return image
    }
    if (isArrayBuffer(image) || ArrayBuffer.isView(image) || Array.isArray(image)) {
      return toByteArray(image)
    }
    return image
  }

  // A value handed to a command as it is: images as above, everything else unchanged.
  helpers.toIpcValue = function (value) {
    if (value instanceof Resource || isArrayBuffer(value) || ArrayBuffer.isView(value)) {
      return transformImage(value)
    }
    return value
  }

  return { Image, transformImage }
})()
