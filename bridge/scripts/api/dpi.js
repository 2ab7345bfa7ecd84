// `dpi`: sizes and positions in logical (scale-independent) or physical (device) pixels.
// Conversions multiply or divide by the scale factor and round nothing, so a value converted
// there and back is the value it was.
api.dpi = (function () {
  function pair(first, second, a, b) {
    if (first !== null && typeof first === 'object') {
      return [first[a], first[b]]
    }
    return [first, second]
  }

  class LogicalSize {
    constructor(width, height) {
      this.type = 'Logical'
      ;[this.width, this.height] = pair(width, height, 'width', 'height')
    }

    toPhysical(scaleFactor) {
      return new PhysicalSize(this.width * scaleFactor, this.height * scaleFactor)
    }

    toJSON() {
      return { type: this.type, width: this.width, height: this.height }
    }
  }

  class PhysicalSize {
    constructor(width, height) {
      this.type = 'Physical'
      ;[this.width, this.height] = pair(width, height, 'width', 'height')
    }

    toLogical(scaleFactor) {
      return new LogicalSize(this.width / scaleFactor, this.height / scaleFactor)
    }

    toJSON() {
      return { type: this.type, width: this.width, height: this.height }
    }
  }

  class LogicalPosition {
    constructor(x, y) {
      this.type = 'Logical'
      ;[this.x, this.y] = pair(x, y, 'x', 'y')
    }

    toPhysical(scaleFactor) {
      return new PhysicalPosition(this.x * scaleFactor, this.y * scaleFactor)
    }

    toJSON() {
      return { type: this.type, x: this.x, y: this.y }
    }
  }

  class PhysicalPosition {
    constructor(x, y) {
      this.type = 'Physical'
      ;[this.x, this.y] = pair(x, y, 'x', 'y')
    }

    toLogical(scaleFactor) {
      return new LogicalPosition(this.x / scaleFactor, this.y / scaleFactor)
    }

    toJSON() {
      return { type: this.type, x: this.x, y: this.y }
    }
  }

  return { LogicalSize, PhysicalSize, LogicalPosition, PhysicalPosition }
})()
