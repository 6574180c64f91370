// AbortSignal.any for web views that lack it. Sources and the combined signal
// are held through weak references, so a long-lived source (such as the
// signed-in account's signal) never keeps finished requests alive.
(function () {
  'use strict';
  if (typeof AbortSignal === 'undefined' || typeof AbortSignal.any === 'function') return;

  var abortedGetter = Object.getOwnPropertyDescriptor(AbortSignal.prototype, 'aborted').get;
  var isAborted = function (signal) { return abortedGetter.call(signal); };
  var controllers = new WeakMap();
  var registry = new FinalizationRegistry(function (unsubscribe) { unsubscribe(); });

  function subscribe(sourceRefs, combinedRef) {
    var listeners = [];
    function unsubscribe() {
      for (var i = 0; i < sourceRefs.length; i++) {
        var source = sourceRefs[i].deref();
        if (source) source.removeEventListener('abort', listeners[i]);
      }
    }
    sourceRefs.forEach(function (sourceRef) {
      var listener = function () {
        var source = sourceRef.deref();
        if (!source || !isAborted(source)) return;
        unsubscribe();
        var combined = combinedRef.deref();
        if (!combined) return;
        registry.unregister(combined);
        var controller = controllers.get(combined);
        controllers.delete(combined);
        if (controller) controller.abort(source.reason);
      };
      listeners.push(listener);
      var source = sourceRef.deref();
      if (source) source.addEventListener('abort', listener);
    });
    return unsubscribe;
  }

  Object.defineProperty(AbortSignal, 'any', {
    configurable: true,
    writable: true,
    value: function any(signals) {
      var list = Array.from(signals);
      for (var i = 0; i < list.length; i++) {
        if (isAborted(list[i])) return AbortSignal.abort(list[i].reason);
      }
      var controller = new AbortController();
      var combined = controller.signal;
      if (list.length > 0) {
        controllers.set(combined, controller);
        var unsubscribe = subscribe(
          list.map(function (s) { return new WeakRef(s); }), new WeakRef(combined));
        registry.register(combined, unsubscribe, combined);
      }
      return combined;
    },
  });
})();
