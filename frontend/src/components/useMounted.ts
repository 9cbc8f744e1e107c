import { useEffect, useRef } from 'react';

// False once the component has gone, so a late reply does not touch its state.
export function useMounted() {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}
